// Text rules of the HTTP layer: percent-decoding, counts in the query and
// the bearer scheme.
//
// Threads: the functions keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/error.hpp"

namespace kovra::devserver {

// Every "%XX" triplet becomes its byte; other bytes stand for themselves.
// Error: "invalid percent-encoding: {}" (the text, quoted).
Result<std::string> percent_decode(std::string_view text);

// A decimal count without sign or separators that fits 64 bits.
// Error: "invalid {name}: {}" (the text, quoted).
Result<std::uint64_t> parse_count(std::string_view name, std::string_view text);

// The token of an authorization value "Bearer <token>" (the scheme in any
// letter case, the token taken exactly as it stands; the bare scheme is the
// empty token); none for other values.
std::optional<std::string_view> bearer_token(std::string_view authorization);

}  // namespace kovra::devserver
