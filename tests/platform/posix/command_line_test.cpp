/*
 * Checks three text conversions of the POSIX side with tables of inputs and expected results:
 * arguments joined into one Windows command line, a block of terminated arguments split again, and
 * Windows module names turned into shared object names. None of them needs a file or a process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix_detail.h"

namespace {

using platform::posix::RebuildCommandLine;
using platform::posix::SharedObjectName;
using platform::posix::SplitArgumentBlock;

// Arguments in, the command line Windows would hand over out.
TEST(RebuildCommandLineTest, KeepsEveryArgumentOneToken) {
  // Arguments with white space or a quotation mark are quoted, and inner marks are doubled. A
  // leading /, - or @ stays before the opening mark: /BASE:my base becomes /"BASE:my base". The
  // program name is the exception: its leading slash is part of a path and goes inside the
  // quotation. An empty argument becomes "" so that it is not lost.
  const struct {
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {{"svcdown"}, "svcdown"},
      {{"svcdown", "/N:TCP::sys1", "-base:B1", "plain", "/"},
       "svcdown /N:TCP::sys1 -base:B1 plain /"},
      {{"p", "/BASE:my base"}, "p /\"BASE:my base\""},
      {{"p", "-o:a\tb"}, "p -\"o:a\tb\""},
      {{"p", "@my file.rsp"}, "p @\"my file.rsp\""},
      {{"p", "two words"}, "p \"two words\""},
      {{"p", "line\nbreak"}, "p \"line\nbreak\""},
      {{"p", "say \"hi\" now"}, "p \"say \"\"hi\"\" now\""},
      {{"p", "/N:\"x y\""}, "p /\"N:\"\"x y\"\"\""},
      // A quotation mark would open a quotation that takes in what follows.
      {{"p", "a\"b", "\xC3\xA9t\xC3\xA9"}, "p \"a\"\"b\" \xC3\xA9t\xC3\xA9"},
      {{"p", "/BASE:B\"1", "/BATCH"}, "p /\"BASE:B\"\"1\" /BATCH"},
      {{"p", "\""}, "p \"\"\"\""},
      {{"p", "@x\"y"}, "p @\"x\"\"y\""},
      {{"p", "", "x"}, "p \"\" x"},
      {{"/opt/my tools/svcdown", "/BATCH"}, "\"/opt/my tools/svcdown\" /BATCH"},
      {{"/usr/bin/svcup", "/N:x"}, "/usr/bin/svcup /N:x"},
      {{"/opt/a\"b c/svcup", "/N:x"}, "\"/opt/a\"\"b c/svcup\" /N:x"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(RebuildCommandLine(each.arguments), each.expected)
        << testing::PrintToString(each.arguments);
  }
}

TEST(ArgumentBlockTest, SplitsAtEachTerminator) {
  using namespace std::string_literals;
  // The two terminators in a row give an empty argument, while the last one adds nothing after
  // "c". The s suffix is needed, or the literal would end at the first zero byte.
  EXPECT_EQ(SplitArgumentBlock("prog\0a b\0\0c\0"s),
            (std::vector<std::string>{"prog", "a b", "", "c"}));
  // A last argument without its terminator still counts.
  EXPECT_EQ(SplitArgumentBlock("prog"), std::vector<std::string>{"prog"});
  EXPECT_TRUE(SplitArgumentBlock("").empty());
}

TEST(SharedObjectNameTest, MapsWindowsModuleNames) {
  // A .DLL ending in any case is replaced by .so, and the file name gets a lib prefix and small
  // letters; the directory part keeps its spelling. Names without the ending pass unchanged, even
  // a bare "DLL". With nothing before the ending there is no name to build, so the result is
  // nullopt.
  const struct {
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {"WTLIPC32.DLL", "libwtlipc32.so"},
      {"PlatTest.Dll", "libplattest.so"},
      {"KERNEL32.dll", "libkernel32.so"},
      {"lib/Sub Dir/X.DLL", "lib/Sub Dir/libx.so"},
      {"libm.so.6", "libm.so.6"},
      {"DLL", "DLL"},
      {".DLL", std::nullopt},
      {"dir/.dll", std::nullopt},
  };
  for (const auto& each : cases) EXPECT_EQ(SharedObjectName(each.name), each.expected) << each.name;
}

}  // namespace
