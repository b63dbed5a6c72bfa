/*
 * Converts bytes to hexadecimal and back, two digits a byte with the high one first; decoding
 * writes each byte as soon as its pair is read, so a failed call can leave the start of `out`
 * changed.
 */
#include "signing/signing.h"

namespace signing {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

bool FromHex(std::string_view text, uint8_t* out, size_t size) {
  if (text.size() != 2 * size) return false;
  for (size_t i = 0; i < size; ++i) {
    const int high = DigitValue(text[2 * i]);
    const int low = DigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // For "a7", high is 10 and low is 7: 10 << 4 | 7 = 167, the byte 0xA7.
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace signing
