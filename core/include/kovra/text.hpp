// Small text helpers shared by the modules: UTF-8 reading, trimming, ASCII
// letter case, hexadecimal digits and quoting for messages.
//
// Threads: the functions keep no state and may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra {

// One character read from UTF-8: its code point and how many bytes it spans.
struct Utf8Char {
  char32_t code_point = U'\uFFFD';
  std::size_t length = 0;
};

// The character that starts `text`. When `text` does not start with a
// well-formed sequence (it is empty or cut short, or starts with a
// continuation byte, an overlong form, a surrogate or a code point beyond
// U+10FFFF) the answer is {U+FFFD, 0}: nothing is read, and the caller
// chooses how much to skip.
Utf8Char decode_utf8(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// `text` without the Unicode white space (the White_Space property) at
// either end. Ill-formed UTF-8 is never trimmed.
std::string_view trim_unicode(std::string_view text);

// `c` with 'A'-'Z' lowered and every other byte kept. Unlike std::tolower
// the answer never depends on the locale.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// True when `a` and `b` are equal once their ASCII letters are lowered.
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of the hexadecimal digit `c` of either case, or -1 for any other
// byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` as a double-quoted string for messages: a backslash before '"' and
// '\\', control characters escaped (\t, \r, \n, \0, others as \u{1b}).
std::string debug_quote(std::string_view text);

}  // namespace kovra
