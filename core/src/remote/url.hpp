// URL forming and the checks made before a request is handed to curl.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/error.hpp"

namespace kovra::remote {

// Query pairs in the order they are sent; values already in text form.
using Query = std::vector<std::pair<std::string_view, std::string_view>>;

// Every byte outside A-Z a-z 0-9 ! ( ) * - . _ ~ as "%XX".
std::string encode_query_part(std::string_view text);

// `text` as one path segment: letters, digits, '-', '_', '.' and '~' as they
// are, every other byte as "%XX"; "." and ".." are encoded whole so that no
// dot segment is removed on the way.
std::string encode_path_segment(std::string_view text);

// `base` + `path`, then "?k=v&k=v" with each key and value encoded.
std::string form_url(std::string_view base, std::string_view path, const Query& query);

struct UrlParts {
  std::string scheme;  // lower case: "http" or "https"
  std::string origin;  // scheme://host:port, lower case, the pool's key
  std::string host;    // lower case, an IPv6 address without its brackets
  unsigned port = 0;   // the scheme's own when the URL names none
};

// Checks that curl is handed a URL it can use and that reaches what it
// says. Errors (general kind, ClientFailure::other): "bad uri: {} is missing
// scheme", "bad uri: unknown scheme: {}", "bad uri: {} is missing host",
// "bad uri: invalid port", "http: invalid uri character".
Result<UrlParts> check_url(std::string_view url);

// True when `value` may go into a header line as it is (no control
// characters but the tab), so that it cannot add lines of its own.
bool is_header_value(std::string_view value);

}  // namespace kovra::remote
