// Message boxes on standard error, and string tables exported by a module.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/string_table.h"

namespace platform {
namespace {

// String ids are 16-bit in a Windows resource; a larger id never has a text.
constexpr uint32_t kLargestStringId = 0xFFFF;

const char* TextOf(const TalvenStringTable& table, uint32_t id) {
  if (table.entries == nullptr) return nullptr;
  for (uint32_t i = 0; i < table.count; ++i) {
    if (table.entries[i].id == id) return table.entries[i].text;
  }
  return nullptr;
}

}  // namespace

// There is no desktop to show a box on: the caption and the text go to
// standard error as "[caption] text", ended by a line feed of its own, so a
// person sees them and a text's own line ends stay visible.
int ShowMessageBox(const char* text, const char* caption, uint32_t /*style*/) {
  std::string line = "[";
  line += caption != nullptr ? caption : "";
  line += "] ";
  line += text != nullptr ? text : "";
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return kIdOk;
}

int LoadResourceString(ModuleHandle module, uint32_t id, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  if (id > kLargestStringId) return 0;
  // No module means the program's own, as on Windows.
  if (module == nullptr) module = ProgramModule();
  const auto* table = static_cast<const TalvenStringTable*>(dlsym(module, kStringTableSymbol));
  if (table == nullptr) return 0;
  const char* text = TextOf(*table, id);
  if (text == nullptr) return 0;
  const size_t copied = strnlen(text, static_cast<size_t>(size) - 1);
  std::memcpy(buffer, text, copied);
  buffer[copied] = '\0';
  return static_cast<int>(copied);
}

}  // namespace platform
