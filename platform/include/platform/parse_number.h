// The one reading of a whole number from outside (a command line, a message
// header, a subject, a file under /proc): decimal digits only, no sign, blank
// or other character, within the bounds the caller gives. Header only, so
// that the messaging library, which links no platform code, reads numbers
// the same way.
#pragma once

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace platform {

template <typename T>
std::optional<T> ParseNumber(std::string_view text, T low = std::numeric_limits<T>::min(),
                             T high = std::numeric_limits<T>::max()) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace platform
