#include "proxy.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "kovra/text.hpp"

namespace kovra::remote {
namespace {

bool is_proxy_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSchemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  return std::ranges::find(kSchemes, scheme) != kSchemes.end();
}

}  // namespace

std::optional<std::string> usable_proxy(std::string_view value) {
  if (value.empty()) return std::nullopt;
  // c <= 0x20 covers the space and every control byte.
  if (std::ranges::any_of(value, [](unsigned char c) { return c <= 0x20 || c >= 0x7F; })) return std::nullopt;
  std::string url(value);
  if (const auto end = value.find("://"); end != std::string_view::npos) {
    if (!is_proxy_scheme(ascii_lower(value.substr(0, end)))) return std::nullopt;
  } else {
    url = "http://" + url;
  }
  std::string_view authority = std::string_view(url).substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.starts_with(':')) return std::nullopt;
  return url;
}

ProxySettings choose_proxy(const EnvLookup& env) {
  ProxySettings settings;
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (auto value = env(name)) {
      // An unusable value does not end the search; the next variable is tried.
      if (auto proxy = usable_proxy(*value)) {
        settings.proxy = std::move(proxy);
        break;
      }
    }
  }
  // A NO_PROXY that is set but empty still wins over no_proxy.
  if (auto value = env("NO_PROXY")) settings.no_proxy = std::move(*value);
  else if (auto lower_value = env("no_proxy")) settings.no_proxy = std::move(*lower_value);
  return settings;
}

ProxySettings proxy_from_environment() {
  return choose_proxy([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace kovra::remote
