// The rules by which two P4PORT-like addresses name one Perforce server: the
// ports equal, and the hosts equal without a transport prefix ("tcp:",
// "ssl:", ...) and ASCII case, or share an address. A bare port stands for
// "localhost:{port}", and localhost and every loopback address count as one
// host. Host names are looked up only where the rest cannot decide.
//
// Threads: the functions may run on any thread, several at once. A
// HostLookup is called on threads of its own that may outlive the question
// it serves, so it owns whatever it uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kovra_desktop {

inline constexpr std::chrono::milliseconds p4_lookup_limit{3'000};
// The most lookups of one question that run at once.
inline constexpr std::size_t p4_lookups_at_once = 4;

// The numeric addresses of a host name. May block for as long as the
// resolver takes; callers bound it.
using HostLookup = std::function<std::vector<std::string>(const std::string& host)>;
std::vector<std::string> system_host_lookup(const std::string& host);

// For each of `held`, whether it names the same server as one of `servers`.
// The names that decide it are looked up side by side, p4_lookups_at_once
// at a time; a name not answered within `lookup_limit` (all of them
// together) counts as no address.
std::vector<bool> match_p4_servers(std::span<const std::string> held, std::span<const std::string> servers,
                                   const HostLookup& lookup, std::chrono::milliseconds lookup_limit);

}  // namespace kovra_desktop
