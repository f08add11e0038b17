#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kovra/remote.hpp"
#include "kovra/text.hpp"

namespace kovra::remote {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `text[i]` and its length; `text` is valid UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  const char32_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {((lead & 0x1F) << 6) | (byte(1) & 0x3F), 2};
  if (lead < 0xF0) return {((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
  return {((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F), 4};
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const auto [c, len] = decode_at(text, 0);
    if (!is_unicode_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(decode_at(text, start).first)) break;
    text = text.substr(0, start);
  }
  return text;
}

}  // namespace

Result<Bytes> read_body(Response response) {
  if (response.body_error) return fail(std::move(*response.body_error));
  if (response.status >= 200 && response.status <= 299) return std::move(response.body);
  const std::string text = utf8_lossy(as_text(response.body));
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return fail_general(fmt::format("http {}", response.status));
  return fail_general(fmt::format("http {}: {}", response.status, trimmed));
}

}  // namespace kovra::remote
