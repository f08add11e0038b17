// Client settings that only tests change: shorter time limits and their
// own trusted roots.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kovra/remote.hpp"

namespace kovra::remote {

// Only for tests: the system itself offers no option for any setting.
namespace internal {

struct ClientLimits {
  std::chrono::milliseconds deadline{600'000};   // one call, every phase
  std::chrono::milliseconds send_body{300'000};  // sending a request body
  std::chrono::milliseconds body_stall{30'000};  // a response body without a byte arriving
  // PEM roots trusted in place of the built-in set, when not empty.
  std::string trusted_pem;
  std::stop_token stop;
};

Remote create_remote(std::string_view server, std::optional<std::string> token, const ClientLimits& limits);

}  // namespace internal

}  // namespace kovra::remote
