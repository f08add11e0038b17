// The proxy a Remote uses, chosen from the environment when it is made.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::remote {

struct ProxySettings {
  std::optional<std::string> proxy;  // absent: every connection is direct
  std::string no_proxy;              // hosts reached directly, curl's list form
};

// The value of an environment variable, absent when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The first usable of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy,
// HTTP_PROXY, http_proxy serves both schemes; NO_PROXY, or no_proxy when
// NO_PROXY is not set, names the hosts reached directly.
ProxySettings choose_proxy(const EnvLookup& env);
ProxySettings proxy_from_environment();

// `value` as a proxy URL curl can use ("host:port" means an HTTP proxy), or
// absent when it is not one.
std::optional<std::string> usable_proxy(std::string_view value);

}  // namespace kovra::remote
