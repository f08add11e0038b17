/*
 * Small text parsers for the HTTP layer; each returns its value or an error quoting the text, and
 * none keeps state.
 */
#include "http_text.hpp"

#include <fmt/format.h>

#include "kovra/text.hpp"

namespace kovra::devserver {

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A digit is read only when its position lies inside the text, so a trailing "%" or "%4" fails
    // instead of reading past the end. A negative value from hex_value also fails.
    int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) return fail_general(fmt::format("invalid percent-encoding: {}", debug_quote(text)));
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

Result<std::uint64_t> parse_count(std::string_view name, std::string_view text) {
  auto invalid = [&] { return fail_general(fmt::format("invalid {}: {}", name, debug_quote(text))); };
  if (text.empty()) return invalid();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid();
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The bound is checked before multiplying. With digit 6 the bound is 1844674407370955160, so a
    // value of 1844674407370955161 fails. With digit 5 it still fits, at exactly UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return invalid();
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  // Header values lose trailing white space on the way, so an empty token
  // arrives as the bare scheme.
  if (ascii_iequals(authorization, "bearer")) return std::string_view();
  // Taking "bearer " with its space as a prefix gives "abc" for "Bearer abc" and " abc" for
  // "Bearer  abc". It refuses "Bearerabc".
  constexpr std::string_view scheme = "bearer ";
  if (authorization.size() < scheme.size()) return std::nullopt;
  if (!ascii_iequals(authorization.substr(0, scheme.size()), scheme)) return std::nullopt;
  return authorization.substr(scheme.size());
}

}  // namespace kovra::devserver
