/*
 * Percent-encodes query parts and path segments, joins them into request URLs, and checks a URL
 * before it is handed to curl. Both encoders run the same byte loop, which keeps the bytes their
 * predicate accepts and writes every other byte as "%XX" in upper-case hex. check_url finds the
 * scheme, then the host and port within the authority. It lower-cases the scheme and host and
 * fills in the scheme's default port.
 */
#include "url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "kovra/text.hpp"

namespace kovra::remote {
namespace {

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The high nibble comes first, then the low one: a space (0x20) becomes "%20".
void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

template <typename Keep>
std::string encode(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) out += static_cast<char>(c);
    else append_escaped(out, c);
  }
  return out;
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::ranges::all_of(text, [](unsigned char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Characters curl would refuse or that a server would read differently.
bool is_url_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

Error bad_url(std::string message) { return Error::client_failure(ClientFailure::other, std::move(message)); }

}  // namespace

std::string encode_query_part(std::string_view text) {
  return encode(text, [](unsigned char c) {
    return is_alnum(c) || std::string_view("!()*-._~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string encode_path_segment(std::string_view text) {
  // Only the exact segments "." and ".." are encoded whole, so "a.b" keeps its dots.
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  return encode(text, [](unsigned char c) { return is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; });
}

std::string form_url(std::string_view base, std::string_view path, const Query& query) {
  std::string url;
  url.reserve(base.size() + path.size() + 16 * query.size());
  url += base;
  url += path;
  // The first pair follows '?' and each later pair follows '&'. An empty query adds nothing,
  // leaving just base plus path.
  char separator = '?';
  for (const auto& [key, value] : query) {
    url += separator;
    url += encode_query_part(key);
    url += '=';
    url += encode_query_part(value);
    separator = '&';
  }
  return url;
}

Result<UrlParts> check_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || !is_scheme(url.substr(0, scheme_end)))
    return fail(bad_url(fmt::format("bad uri: {} is missing scheme", url)));
  UrlParts parts;
  parts.scheme = ascii_lower(url.substr(0, scheme_end));
  if (parts.scheme != "http" && parts.scheme != "https")
    return fail(bad_url(fmt::format("bad uri: unknown scheme: {}", url.substr(0, scheme_end))));

  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Userinfo is dropped up to the last '@', so "u@x@host:80" leaves "host:80".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host may hold colons of its own, so a port is looked for only after ']'. For
  // example, "[::1]:8080" gives host "[::1]" and port "8080".
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return fail(bad_url("bad uri: invalid host"));
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(':')) return fail(bad_url("bad uri: invalid port"));
    if (!port.empty()) port.remove_prefix(1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return fail(bad_url(fmt::format("bad uri: {} is missing host", url)));
  // The whole URL is tested, not just the authority. This runs after the host test, so a URL with
  // no host and a bad byte reports the missing host.
  if (!std::ranges::all_of(url, is_url_char)) return fail(bad_url("http: invalid uri character"));

  // "host:" leaves the port empty, so it keeps this default.
  unsigned number = parts.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The end test rejects trailing bytes such as "80a". The range test rejects values above
    // 65535.
    if (error != std::errc() || end != port.data() + port.size() || number > 65535)
      return fail(bad_url("bad uri: invalid port"));
  }
  parts.origin = fmt::format("{}://{}:{}", parts.scheme, ascii_lower(host), number);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  parts.host = ascii_lower(host);
  parts.port = number;
  return parts;
}

bool is_header_value(std::string_view value) {
  // Rejecting CR and LF is what keeps a value from starting header lines of its own. Tab and bytes
  // from 0x80 up pass.
  return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

}  // namespace kovra::remote
