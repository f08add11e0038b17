// The HTTP client behind a Remote: libcurl easy handles, each keeping its
// kept-alive connection, pooled per Remote.
//
// Threads: one Agent serves every thread of a transfer at once; send may be
// called from any thread. A handle belongs to one call from acquire to
// release, and the pool of idle handles is guarded by the Agent's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "early_connections.hpp"
#include "kovra/remote.hpp"
#include "proxy.hpp"

#include <curl/curl.h>

namespace kovra::remote {

struct ClientSettings {
  std::chrono::milliseconds deadline{600'000};
  std::chrono::milliseconds send_body{300'000};
  // How long a response body may go without a byte arriving.
  std::chrono::milliseconds body_stall{30'000};
  std::string trusted_pem;  // the roots TLS servers are verified against
  ProxySettings proxy;
  std::stop_token stop;  // ends calls in flight and refuses new ones
};

// The Debian ca-certificates set of public roots, embedded at build time.
std::string_view builtin_roots();

class Agent {
 public:
  static constexpr std::size_t kIdlePerHost = 8;
  static constexpr std::size_t kIdleInAll = 10;
  static constexpr std::chrono::seconds kIdleLife{30};
  static constexpr int kMaxRedirects = 10;

  explicit Agent(ClientSettings settings);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // An Agent with these settings and no connections yet.
  std::unique_ptr<Agent> sibling() const { return std::make_unique<Agent>(settings_); }

  // One call: the request and every redirect it is sent on to.
  Result<Response> send(const Request& request, const std::optional<std::string>& auth) const;

  // Starts `count` connections to the origin of `url` for later calls to
  // take; not through a proxy, whose connections are curl's to make.
  void open_early(std::string_view url, std::size_t count) const;

 private:
  struct Idle {
    CURL* handle;
    std::string origin;
    std::chrono::steady_clock::time_point since;
  };
  struct Hop;

  // Sends one hop. `redirect_asked`: the reply is a redirect to follow,
  // `location` its target when curl could resolve it.
  Result<Response> perform(const Hop& hop, const std::string& origin, bool& redirect_asked,
                           std::optional<std::string>& location) const;
  CURL* acquire(const std::string& origin) const;
  void release(CURL* handle, const std::string& origin) const;
  void drop_expired(std::chrono::steady_clock::time_point now) const;

  ClientSettings settings_;
  mutable EarlyConnections early_;
  mutable std::atomic<bool> any_early_{false};
  mutable std::mutex mutex_;
  mutable std::vector<Idle> idle_;  // oldest first
};

}  // namespace kovra::remote
