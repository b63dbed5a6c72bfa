#include <cstdio>
#include <utility>

#include "tool.h"

namespace tool {

namespace {

template <size_t... Index>
void WriteUsageTexts(std::FILE* out, std::index_sequence<Index...>) {
  // All twelve texts stay loaded until the last one is written.
  const ResString texts[] = {ResString(kUsageTextIds[Index])...};
  for (const ResString& text : texts) {
    if (text.Text() != nullptr) {
      std::fwrite(text.Text(), 1, static_cast<size_t>(text.Length()), out);
    }
  }
}

}  // namespace

void PrintUsage(std::FILE* out) {
  WriteUsageTexts(out, std::make_index_sequence<std::size(kUsageTextIds)>());
  std::fflush(out);
}

}  // namespace tool
