// The binding against the full scriptable library beside this program.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "binding_support.h"
#include "messaging/ipc_binding.h"

namespace messaging {
namespace {

using testing::BindingTest;
using testing::Entries;
using testing::ExpectUnbound;

// The fixture starts unbound with the flag at 0, so UseInputDesktop(1) has to do the binding
// itself. The 1 recorded by the library is therefore the value just passed in, handed over while
// binding.
TEST_F(BindingTest, FirstBindingHandsOverTheInputDesktopFlagThenInitialises) {
  ASSERT_TRUE(probe_.Loaded());
  EXPECT_EQ(UseInputDesktop(1), 1);
  EXPECT_EQ(probe_.CallCount(SCRIPTABLE_TL_USE_INPUT_DESKTOP), 1u);
  EXPECT_EQ(probe_.LastArgument(SCRIPTABLE_TL_USE_INPUT_DESKTOP), 1u);
  EXPECT_EQ(probe_.CallCount(SCRIPTABLE_INIT_APPLICATION), 1u);
  ASSERT_NE(Ipc().library, nullptr);
  EXPECT_EQ(Ipc().library->IsLoaded(), 1);
  // The listing includes the callback slot, so the loop covers it along with the library's
  // entries. The name is printed because a failed null check alone would not tell which entry was
  // missing.
  for (const auto& [name, entry] : Entries(Ipc())) EXPECT_NE(entry, nullptr) << name;
  EXPECT_EQ(Ipc().callback, &::NodeCallback);
}

TEST_F(BindingTest, LaterBindingsResolveAndInitialiseNothing) {
  ASSERT_EQ(LoadIpcLibrary(), 1);
  Ipc().LocalSysName = nullptr;  // a second resolution would fill it in again
  EXPECT_EQ(LoadIpcLibrary(), 1);
  EXPECT_EQ(UseInputDesktop(1), 1);
  EXPECT_EQ(Ipc().LocalSysName, nullptr);
  // The table takes the new flag, yet the library still holds the 0 handed over by the first
  // LoadIpcLibrary. Its call count stays at 1 and its last argument at 0, so a flag changed after
  // binding waits for the next one.
  EXPECT_EQ(Ipc().inputDesktop, 1u);
  EXPECT_EQ(probe_.CallCount(SCRIPTABLE_INIT_APPLICATION), 1u);
  EXPECT_EQ(probe_.CallCount(SCRIPTABLE_TL_USE_INPUT_DESKTOP), 1u);
  EXPECT_EQ(probe_.LastArgument(SCRIPTABLE_TL_USE_INPUT_DESKTOP), 0u);
}

TEST_F(BindingTest, UnloadClearsEveryEntryAndKeepsTheSettings) {
  ASSERT_EQ(UseInputDesktop(1), 1);
  RegisterAsServiceProcess();  // no such entry here: only the flag is set
  EXPECT_EQ(Ipc().serviceProcess, 1u);
  EXPECT_EQ(UnloadIpcLibrary(), 1);
  ExpectUnbound();
  EXPECT_EQ(Ipc().inputDesktop, 1u);
  EXPECT_EQ(Ipc().serviceProcess, 1u);

  EXPECT_EQ(LoadIpcLibrary(), 1);  // binds afresh
  // The count runs on from 1 to 2 because probe_ keeps its own handle, so unbinding does not
  // unload the library and its counters survive.
  EXPECT_EQ(probe_.CallCount(SCRIPTABLE_INIT_APPLICATION), 2u);
  // The flag kept in the table is handed over again by LoadIpcLibrary, without another
  // UseInputDesktop call.
  EXPECT_EQ(probe_.LastArgument(SCRIPTABLE_TL_USE_INPUT_DESKTOP), 1u);
}

TEST_F(BindingTest, WrappersReachTheLibrary) {
  ASSERT_EQ(LoadIpcLibrary(), 1);
  struct Setter {
    void (*wrapper)(uint32_t);
    uint32_t entry;
  };
  const Setter setters[] = {{&IpcSetGlobalTimeout, SCRIPTABLE_SET_GLOBAL_TIMEOUT},
                            {&IpcSetLocalSysName, SCRIPTABLE_SET_LOCAL_SYS_NAME},
                            {&IpcSetFeatureFlags, SCRIPTABLE_QUEUE32_SET_FEATURE_FLAGS}};
  for (const Setter& s : setters) {
    // Adding the entry number gives each setter an argument of its own, so a wrapper wired to
    // another setter's entry would show up in the recorded value as well as in the count.
    s.wrapper(0x1234 + s.entry);
    EXPECT_EQ(probe_.CallCount(s.entry), 1u) << s.entry;
    EXPECT_EQ(probe_.LastArgument(s.entry), 0x1234 + s.entry);
  }
  IpcLocalSysName();
  IpcGetFeatureFlags();
  IpcLocalUniqueID();
  // Without a binding this wrapper yields zero bytes. A pointer other than the table's zeroAddress
  // shows that the answer came from the library.
  EXPECT_NE(IpcLocalMACAddr(), Ipc().zeroAddress);
  EXPECT_EQ(probe_.CallCount(SCRIPTABLE_LOCAL_SYS_NAME), 1u);
  EXPECT_EQ(probe_.CallCount(SCRIPTABLE_QUEUE32_GET_FEATURE_FLAGS), 1u);
  EXPECT_EQ(probe_.CallCount(SCRIPTABLE_TL_LOCAL_UNIQUE_ID), 1u);

  // Only the difference matters, so messages already outstanding do not disturb the check.
  const uint32_t before = probe_.OutstandingMessages();
  void* message = IpcAllocateMessage(40);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(probe_.OutstandingMessages(), before + 1);
  IpcFreeMessage(message);
  EXPECT_EQ(probe_.OutstandingMessages(), before);
}

// ---------------------------------------------------------------------------

TEST(DynamicLibraryTest, LoadOnlyCountsAndFreeAtOneLetsGo) {
  const uint32_t mode = platform::SetSystemErrorMode(0x5);
  DynamicLibrary library(kIpcLibraryName);
  // Setting the mode returns the previous one. Getting 0x5 back proves that the constructor
  // restored it, and the same call puts back the mode saved above.
  EXPECT_EQ(platform::SetSystemErrorMode(mode), 0x5u);  // restored after the load
  ASSERT_EQ(library.IsLoaded(), 1);
  EXPECT_STREQ(library.Name(), kIpcLibraryName);
  EXPECT_EQ(library.Uses(), 1u);
  EXPECT_EQ(library.Load(), 1);
  EXPECT_EQ(library.Uses(), 2u);
  EXPECT_NE(library.GetEntry("InitApplication"), nullptr);
  EXPECT_EQ(library.GetEntry("NoSuchEntry"), nullptr);

  // The count goes from 2 to 1 here and the module stays. The next Free takes it to 0 and drops
  // the module, after which lookups return null.
  EXPECT_EQ(library.Free(), 1);
  EXPECT_EQ(library.IsLoaded(), 1);
  EXPECT_EQ(library.Free(), 1);
  EXPECT_EQ(library.IsLoaded(), 0);
  EXPECT_EQ(library.GetEntry("InitApplication"), nullptr);
  EXPECT_EQ(library.Free(), 1);  // nothing left to do
}

TEST(DynamicLibraryTest, NoFileOrNoNameStaysUnloaded) {
  DynamicLibrary missing("NOSUCHLIBRARY.DLL");
  EXPECT_EQ(missing.IsLoaded(), 0);
  EXPECT_EQ(missing.Uses(), 0u);
  EXPECT_EQ(missing.Load(), 0);
  EXPECT_EQ(missing.GetEntry("InitApplication"), nullptr);

  // The cast selects the constructor that takes a name, since the class can also be built from a
  // module handle.
  DynamicLibrary unnamed(static_cast<const char*>(nullptr));
  EXPECT_EQ(unnamed.IsLoaded(), 0);
  EXPECT_EQ(unnamed.Name(), nullptr);
  EXPECT_EQ(unnamed.Load(), 0);
}

TEST(DynamicLibraryTest, WrappedModuleIsNeverFreed) {
  const platform::ModuleHandle module = platform::LoadModule(kIpcLibraryName);
  ASSERT_NE(module, nullptr);
  {
    DynamicLibrary wrapped(module);
    EXPECT_EQ(wrapped.IsLoaded(), 1);
    EXPECT_EQ(wrapped.Uses(), 0u);
    ASSERT_NE(wrapped.Name(), nullptr);
    std::string name(wrapped.Name());
    // The reported name may differ in case or carry a path, hence the lower-casing and the search.
    // The inner cast matters because tolower is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(name.find("wtlipc32"), std::string::npos) << name;
    EXPECT_EQ(wrapped.Load(), 1);
    EXPECT_EQ(wrapped.Uses(), 1u);
    // This drops the wrapper's handle and takes the count from 1 to 0, but must not free the
    // module, which the test still uses below.
    EXPECT_EQ(wrapped.Free(), 1);
    EXPECT_EQ(wrapped.IsLoaded(), 0);
    EXPECT_EQ(wrapped.Free(), 1);
    EXPECT_EQ(wrapped.Uses(), 0u);  // no wrap below zero
  }
  {
    DynamicLibrary wrapped(module);  // destroyed while it holds the handle
  }
  // Still loaded through the one reference this test took.
  EXPECT_EQ(platform::FindLoadedModule(kIpcLibraryName), module);
  EXPECT_NE(platform::ModuleEntry(module, "InitApplication"), nullptr);
  platform::FreeModule(module);
}

}  // namespace
}  // namespace messaging
