// Reads its own command line with the tools' options class and reports the
// result, one "key=value" line each, a null text as "(null)".
#include <cstdio>
#include <string>

#include "tool_options.h"

namespace {

void Report(const char* key, const char* text) {
  std::printf("%s=%s\n", key, text != nullptr ? text : "(null)");
}

}  // namespace

int main() {
  const tool::SvcDownCmdLine options;
  Report("net", options.NetworkAddress());
  Report("base", options.BaseName());
  Report("system", options.SystemName());
  Report("help", std::to_string(options.HelpRequested()).c_str());
  Report("batch", std::to_string(options.BatchMode()).c_str());
  std::string ignored;
  for (const std::string& token : options.Ignored()) ignored += "[" + token + "]";
  Report("ignored", ignored.c_str());
  return 0;
}
