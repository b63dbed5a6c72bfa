/*
 * Loads a small library by its Windows name, calls an entry in it, and checks that missing names
 * and null handles fail without a crash. The library must not be loaded when the first test
 * starts, as that test also shows that a lookup loads nothing.
 */
#include <gtest/gtest.h>

#include "platform/native_abi.h"
#include "platform/platform.h"

namespace {

using AnswerEntry = int(TALVEN_WINAPI*)();

// Only the program's own directory holds the library, so loading it proves
// that the directory is searched; the mixed case proves the name's case does
// not matter.
TEST(ModuleTest, LoadsALibraryFromTheProgramDirectoryByItsWindowsName) {
  EXPECT_EQ(platform::FindLoadedModule("PlatTest.Dll"), nullptr);
  EXPECT_EQ(platform::FindLoadedModule("PlatTest.Dll"), nullptr)
      << "looking a module up must not load it";

  const platform::ModuleHandle module = platform::LoadModule("PlatTest.Dll");
  ASSERT_NE(module, nullptr);
  // Another spelling of the name must find the same handle.
  EXPECT_EQ(platform::FindLoadedModule("PLATTEST.DLL"), module);

  // The entry comes back untyped, so the cast has to match PlatTestAnswer's signature and calling
  // convention.
  const auto answer =
      reinterpret_cast<AnswerEntry>(platform::ModuleEntry(module, "PlatTestAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(platform::ModuleEntry(module, "NoSuchEntry"), nullptr);
  EXPECT_TRUE(platform::FreeModule(module));
}

TEST(ModuleTest, MissingModulesAndNullHandlesFail) {
  EXPECT_EQ(platform::LoadModule("NOSUCHMODULE.DLL"), nullptr);
  EXPECT_EQ(platform::LoadModule(nullptr), nullptr);
  EXPECT_EQ(platform::FindLoadedModule("NOSUCHMODULE.DLL"), nullptr);
  EXPECT_EQ(platform::ModuleEntry(nullptr, "PlatTestAnswer"), nullptr);
  EXPECT_FALSE(platform::FreeModule(nullptr));
  EXPECT_NE(platform::ProgramModule(), nullptr);
}

TEST(ModuleTest, ErrorModeReturnsThePreviousMode) {
  // Each call returns the mode it replaces. The second one therefore shows that 0x8001 was stored,
  // and puts the original mode back for later tests.
  const uint32_t original = platform::SetSystemErrorMode(0x8001);
  EXPECT_EQ(platform::SetSystemErrorMode(original), 0x8001u);
}

}  // namespace
