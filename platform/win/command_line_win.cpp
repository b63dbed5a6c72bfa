// The process command line, converted from the wide form to the ANSI code
// page as the system does it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// winbase.h's FreeModule macro would rename the platform function.
#undef FreeModule

#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

// WC_COMPOSITECHECK | WC_DEFAULTCHAR.
constexpr DWORD kConversionFlags = 0x240;

}  // namespace

std::optional<std::string> AnsiCommandLine() {
  const wchar_t* wide = GetCommandLineW();
  if (wide == nullptr) return std::nullopt;
  // First pass measures (terminator included), second converts.
  const int needed =
      WideCharToMultiByte(CP_ACP, kConversionFlags, wide, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::nullopt;
  std::vector<char> buffer(static_cast<size_t>(needed) + 1, '\0');
  const int written = WideCharToMultiByte(CP_ACP, kConversionFlags, wide, -1, buffer.data(),
                                          needed + 1, nullptr, nullptr);
  if (written <= 0) return std::nullopt;
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

}  // namespace platform
