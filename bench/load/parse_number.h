// Whole numbers on the command lines of the load drivers.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace bench_load {

// A decimal number from low to high, nothing else; nullopt otherwise.
inline std::optional<uint64_t> ParseNumber(const char* text, uint64_t low, uint64_t high) {
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace bench_load
