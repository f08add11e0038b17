// The operating system's credential store, narrowed to the one entry that
// holds the token of the saved sign-in. Each platform serves it with its own
// backend; on Linux that is the Secret Service.
//
// Threads: a CredentialStore is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/error.hpp"

namespace kovra::config {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's secret; none when there is no entry.
  virtual Result<std::optional<std::string>> get() = 0;
  // Creates the entry, or replaces the secret it holds.
  virtual Status set(std::string_view secret) = 0;
  // Removes the entry; a missing entry is no error.
  virtual Status remove() = 0;
};

// The Secret Service entry named by the two attributes `service` and
// `account`, reached over the session bus. When no Secret Service can be
// reached every call fails with a message that says so.
std::unique_ptr<CredentialStore> secret_service_store(std::string service, std::string account);

// The entry of the saved sign-in in the system's credential store
// (service "kovra", account "login").
CredentialStore& system_credentials();

}  // namespace kovra::config
