// Small text helpers shared by the modules' messages.
//
// Threads: the functions keep no state and may run on any thread.
#pragma once

#include <string>
#include <string_view>

namespace kovra {

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// `text` as a double-quoted string for messages: a backslash before '"' and
// '\\', control characters escaped (\t, \r, \n, \0, others as \u{1b}).
std::string debug_quote(std::string_view text);

}  // namespace kovra
