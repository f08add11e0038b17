#include "model/text.hpp"

#include <cstdint>

namespace kovra_desktop {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character that starts `text`, or 0.
std::size_t white_prefix(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  // Every white-space character beyond ASCII takes two or three bytes.
  auto cont = [&](std::size_t i) { return i < text.size() && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80; };
  if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2 && cont(1)) {
    char32_t c = ((b0 & 0x1Fu) << 6) | (static_cast<std::uint8_t>(text[1]) & 0x3Fu);
    return is_white_space(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t c = ((b0 & 0x0Fu) << 12) | ((static_cast<std::uint8_t>(text[1]) & 0x3Fu) << 6) |
                 (static_cast<std::uint8_t>(text[2]) & 0x3Fu);
    return c >= 0x800 && is_white_space(c) ? 3 : 0;  // no overlong forms
  }
  return 0;
}

// Length of the white-space character that ends `text`, or 0.
std::size_t white_suffix(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    std::string_view last = text.substr(text.size() - length);
    if (white_prefix(last) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = white_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_suffix(text)) text.remove_suffix(n);
  return text;
}

}  // namespace kovra_desktop
