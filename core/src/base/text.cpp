#include "kovra/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace kovra {
namespace {

// What a lead byte asks of the bytes after it: how long the sequence is (0
// for a byte that never leads) and the range of the second byte, which
// rules out overlong forms, surrogates and code points beyond U+10FFFF.
struct Lead {
  std::size_t length = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
};

Lead lead_of(std::uint8_t b0) {
  if (b0 < 0x80) return {1};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4};
  return {};
}

// How many bytes one ill-formed sequence spans (the maximal prefix of a
// valid sequence, at least one byte), so each becomes one U+FFFD.
std::size_t invalid_sequence_length(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const Lead lead = lead_of(byte(0));
  if (lead.length < 2) return 1;
  std::size_t i = 1;
  if (i < s.size() && byte(i) >= lead.lo && byte(i) <= lead.hi) {
    ++i;
    while (i < lead.length && i < s.size() && (byte(i) & 0xC0) == 0x80) ++i;
  }
  return i;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character that starts `text`, or 0.
std::size_t white_prefix(std::string_view text) {
  const Utf8Char c = decode_utf8(text);
  return c.length > 0 && is_white_space(c.code_point) ? c.length : 0;
}

// Length of the white-space character that ends `text`, or 0.
std::size_t white_suffix(std::string_view text) {
  // Every white-space character takes at most three bytes.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    if (white_prefix(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

}  // namespace

Utf8Char decode_utf8(std::string_view text) {
  if (text.empty()) return {};
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const Lead lead = lead_of(byte(0));
  if (lead.length == 1) return {byte(0), 1};
  if (lead.length == 0 || text.size() < lead.length || byte(1) < lead.lo || byte(1) > lead.hi) return {};
  char32_t code_point = byte(0) & (0x7F >> lead.length);
  for (std::size_t i = 1; i < lead.length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  return {code_point, lead.length};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = decode_utf8(text).length;
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = decode_utf8(text).length;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(invalid_sequence_length(text));
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = white_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_suffix(text)) text.remove_suffix(n);
  return text;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) out += fmt::format("\\u{{{:x}}}", u);
        else out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace kovra
