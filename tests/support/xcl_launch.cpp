/*
 * Turns its command line into one text, keeps that as a global atom while the program runs, and
 * hands the program just the atom's number.
 */
#include "xcl_launch.h"

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace {

std::string JoinTexts(int argc, char** argv) {
  std::string text;
  // argv[1] is the program, so the texts begin at index 2.
  for (int i = 2; i < argc; ++i) {
    if (i > 2) text += ' ';
    text += argv[i];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: xcl_launch <program> <text...>\n", stderr);
    return xcl_launch::kUsageError;
  }
  const std::string text = JoinTexts(argc, argv);
  const uint16_t atom = platform::AddGlobalAtom(text.c_str());
  if (atom == 0) {
    std::fputs("xcl_launch: the text cannot be added as a global atom (1 to 255 characters)\n",
               stderr);
    return xcl_launch::kUsageError;
  }
  // Returns only after the program has ended, so the atom exists for as long as the program may
  // look it up.
  const int exitCode = xcl_launch::RunToEnd(argv[1], "/XCL:" + std::to_string(atom));
  platform::DeleteGlobalAtom(atom);
  return exitCode;
}
