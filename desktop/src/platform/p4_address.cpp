#include "platform/p4_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "kovra/text.hpp"

namespace kovra_desktop {
namespace {

// A host as compared: "localhost" for the name and every loopback address,
// an IP address in its canonical text, otherwise the lower-case name.
struct P4Host {
  std::string text;
  bool named = false;  // a name whose addresses a lookup may tell
};

P4Host canonical_host(std::string text) {
  if (text.empty() || text == "localhost") return {"localhost"};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return {"localhost"};
    char shown[INET_ADDRSTRLEN];
    return {::inet_ntop(AF_INET, &v4, shown, sizeof shown)};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const bool mapped_loopback = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || mapped_loopback) return {"localhost"};
    char shown[INET6_ADDRSTRLEN];
    return {::inet_ntop(AF_INET6, &v6, shown, sizeof shown)};
  }
  return {std::move(text), true};
}

struct P4Address {
  P4Host host;
  std::string port;
};

// A P4PORT-like text: an optional transport, then "{host}:{port}",
// "[{IPv6}]:{port}" or a bare port on this machine.
P4Address p4_address(std::string_view address) {
  std::string text = kovra::ascii_lower(kovra::trim_unicode(address));
  static constexpr std::string_view transports[] = {
      "tcp:", "tcp4:", "tcp6:", "tcp46:", "tcp64:", "ssl:", "ssl4:", "ssl6:", "ssl46:", "ssl64:"};
  for (std::string_view transport : transports) {
    if (text.starts_with(transport)) {
      text.erase(0, transport.size());
      break;
    }
  }
  const std::size_t bracket = text.find(']');
  if (text.starts_with('[') && bracket != std::string::npos) {
    std::string_view port = std::string_view(text).substr(bracket + 1);
    if (port.starts_with(':')) port.remove_prefix(1);
    return {canonical_host(text.substr(1, bracket - 1)), std::string(port)};
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {canonical_host(""), text};
  return {canonical_host(text.substr(0, colon)), text.substr(colon + 1)};
}

using Resolved = std::map<std::string, std::vector<std::string>>;

// The names whose addresses decide whether `a` and `b` are one server.
void names_to_resolve(const P4Address& a, const P4Address& b, std::set<std::string>& names) {
  if (a.port != b.port || a.host.text == b.host.text) return;
  if (a.host.named) names.insert(a.host.text);
  if (b.host.named) names.insert(b.host.text);
}

// Looks the names up a few at a time and answers what is known when all
// have answered or the time is up. A lookup still running then finishes on
// its own and is dropped, and no name is taken after that, so a resolver
// that never answers holds p4_lookups_at_once threads, not one per name.
Resolved resolve_names(const std::set<std::string>& names, const HostLookup& lookup,
                       std::chrono::milliseconds lookup_limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::string> names;
    std::size_t taken = 0;
    std::size_t unanswered = 0;
    bool dropped = false;
    Resolved found;
  };
  auto shared = std::make_shared<Shared>();
  shared->names.assign(names.begin(), names.end());
  shared->unanswered = names.size();
  const auto look_up_in_turn = [shared, lookup] {
    for (;;) {
      std::string name;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->dropped || shared->taken == shared->names.size()) return;
        name = shared->names[shared->taken++];
      }
      std::vector<std::string> addresses;
      for (const std::string& address : lookup(name)) addresses.push_back(canonical_host(address).text);
      std::lock_guard lock(shared->mutex);
      shared->found[name] = std::move(addresses);
      --shared->unanswered;
      shared->answered.notify_all();
    }
  };
  std::size_t started = 0;
  while (started < std::min(names.size(), p4_lookups_at_once)) {
    try {
      std::thread(look_up_in_turn).detach();
      ++started;
    } catch (const std::system_error&) {
      // Fewer threads, or none: a name never looked up is compared as it is written.
      break;
    }
  }
  std::unique_lock lock(shared->mutex);
  if (started > 0) shared->answered.wait_for(lock, lookup_limit, [&] { return shared->unanswered == 0; });
  shared->dropped = true;
  return shared->found;
}

bool same_address(const P4Address& a, const P4Address& b, const Resolved& resolved) {
  if (a.port != b.port) return false;
  if (a.host.text == b.host.text) return true;
  auto addresses = [&](const P4Host& host) -> std::vector<std::string> {
    if (!host.named) return {host.text};
    const auto found = resolved.find(host.text);
    return found == resolved.end() ? std::vector<std::string>{} : found->second;
  };
  const auto of_a = addresses(a.host), of_b = addresses(b.host);
  return std::ranges::any_of(of_a, [&](const std::string& x) { return std::ranges::find(of_b, x) != of_b.end(); });
}

}  // namespace

std::vector<std::string> system_host_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    char shown[NI_MAXHOST];
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, shown, sizeof shown, nullptr, 0, NI_NUMERICHOST) == 0)
      addresses.emplace_back(shown);
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::vector<bool> match_p4_servers(std::span<const std::string> held, std::span<const std::string> servers,
                                   const HostLookup& lookup, std::chrono::milliseconds lookup_limit) {
  std::vector<P4Address> wanted;
  for (const std::string& server : servers) wanted.push_back(p4_address(server));
  std::vector<P4Address> addresses;
  std::set<std::string> names;
  for (const std::string& address : held) {
    addresses.push_back(p4_address(address));
    for (const P4Address& server : wanted) names_to_resolve(addresses.back(), server, names);
  }
  const Resolved resolved = names.empty() ? Resolved{} : resolve_names(names, lookup, lookup_limit);
  std::vector<bool> matches;
  for (const P4Address& address : addresses) {
    const auto same = [&](const P4Address& server) { return same_address(address, server, resolved); };
    matches.push_back(std::ranges::any_of(wanted, same));
  }
  return matches;
}

}  // namespace kovra_desktop
