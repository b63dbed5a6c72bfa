// A program's string table as the build embeds it where the platform has no
// native string resources. The generated table is exported from the program
// under the symbol name kStringTableSymbol, so that it can be looked up in the
// module like a resource.
#pragma once

#include <cstdint>

extern "C" {
struct TalvenStringResource {
  uint32_t id;
  const char* text;
};

struct TalvenStringTable {
  uint32_t count;
  const TalvenStringResource* entries;
};
}

namespace platform {
inline constexpr const char* kStringTableSymbol = "talvenStringTable";
}
