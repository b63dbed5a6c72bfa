// The binding against a library that lacks an entry, or no library at all.
// Built once per case into a directory of its own; BINDING_VARIANT names the
// library found there ("missing": none).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "binding_support.h"
#include "messaging/ipc_binding.h"

namespace messaging {
namespace {

using testing::BindingTest;
using testing::Entries;
using testing::ExpectUnbound;

struct Variant {
  std::string_view name;
  bool binds;
  std::string_view absentEntry;  // the entry that stays null after a binding
};

constexpr Variant kVariants[] = {
    {"missing", false, {}},
    {"no_required", false, {}},
    {"no_input_desktop", true, "TLUseInputDesktop"},
    {"no_global_timeout", true, "GetGlobalTimeout"},
    {"no_enqueue2", true, "EnqueueMessage2"},
};

const Variant& ThisVariant() {
  const auto* found = std::find_if(std::begin(kVariants), std::end(kVariants),
                                   [](const Variant& v) { return v.name == BINDING_VARIANT; });
  if (found == std::end(kVariants)) std::abort();  // a build mistake, not a test result
  return *found;
}

// Runs first: before any test pins the library, a failed binding must leave
// the module unloaded again.
TEST(BindingFailureTest, LibraryWithoutARequiredEntryIsFreedAgain) {
  if (ThisVariant().name != "no_required") GTEST_SKIP() << "only for a library missing an entry";
  if (platform::FindLoadedModule(kIpcLibraryName) != nullptr) {
    GTEST_SKIP() << "an earlier test in this process keeps the library loaded";
  }
  UnloadIpcLibrary();
  ASSERT_EQ(LoadIpcLibrary(), 0);
  EXPECT_EQ(platform::FindLoadedModule(kIpcLibraryName), nullptr);
}

TEST_F(BindingTest, BindsWhatTheLibraryAllows) {
  const Variant& variant = ThisVariant();
  EXPECT_EQ(UseInputDesktop(1), variant.binds ? 1 : 0);
  EXPECT_EQ(Ipc().inputDesktop, 1u);
  if (!variant.binds) {
    ExpectUnbound();
    EXPECT_EQ(LoadIpcLibrary(), 0);  // tried again, failing again
    ExpectUnbound();
    return;
  }
  for (const auto& [name, entry] : Entries(Ipc())) {
    EXPECT_EQ(entry == nullptr, name == variant.absentEntry) << name;
  }
  EXPECT_EQ(probe_.CallCount(SCRIPTABLE_INIT_APPLICATION), 1u);
}

TEST_F(BindingTest, WrappersFallBackWithoutABinding) {
  if (ThisVariant().binds) GTEST_SKIP() << "the library binds here";
  ASSERT_EQ(LoadIpcLibrary(), 0);
  const uint8_t* address = IpcLocalMACAddr();
  ASSERT_NE(address, nullptr);
  const uint8_t zeros[8] = {};
  EXPECT_EQ(std::memcmp(address, zeros, sizeof zeros), 0);
  EXPECT_EQ(IpcLocalSysName(), 0u);
  EXPECT_EQ(IpcGetFeatureFlags(), 0u);
  EXPECT_EQ(IpcLocalUniqueID(), 0u);
  EXPECT_EQ(IpcAllocateMessage(40), nullptr);
  uint8_t message[40] = {};
  EXPECT_EQ(IpcEnqueueMessage(message), 0);
  IpcFreeMessage(message);  // must not reach anything
  IpcSetGlobalTimeout(1);
  IpcSetLocalSysName(1);
  IpcSetFeatureFlags(1);
}

}  // namespace
}  // namespace messaging
