// The Secret Service backend of the credential store, through libsecret.
#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "kovra/credentials.hpp"

namespace kovra::config {
namespace {

// Deleters so that a GError or SecretValue handed back by libsecret is freed once, when the owning
// pointer goes away.
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Built once on first call and kept static; every lookup, store and clear passes it, so entries
// match on this schema name and the two string attributes service and account.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "kovra.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

// No bus, no service on it, or a service that could not be started.
bool is_unreachable(const GError& error) {
  // Any GIO error counts as unreachable; among D-Bus errors only the listed codes do, and every
  // other error is reported as a failure of the store itself.
  if (error.domain == G_IO_ERROR) return true;
  if (error.domain != G_DBUS_ERROR) return false;
  switch (error.code) {
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND: return true;
    default: return false;
  }
}

// Takes ownership of the error, so it is freed after its message has been copied into the returned
// Error.
Error store_error(ErrorPtr error) {
  const char* what = is_unreachable(*error) ? "cannot reach the system credential store (Secret Service): "
                                            : "the system credential store (Secret Service) failed: ";
  return Error::general(std::string(what) + error->message);
}

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Result<std::optional<std::string>> get() override {
    GError* raw = nullptr;
    // The variadic attribute list ends with nullptr; a lookup with no matching entry returns null
    // without setting an error, which becomes an empty optional.
    ValuePtr value(secret_password_lookup_binary_sync(schema(), nullptr, &raw, "service", service_.c_str(), "account",
                                                      account_.c_str(), nullptr));
    if (raw) return fail(store_error(ErrorPtr(raw)));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    // The secret is copied by its length, so embedded NUL bytes survive.
    return std::optional<std::string>(std::in_place, data, length);
  }

  Status set(std::string_view secret) override {
    // The length is passed explicitly, so the view need not be NUL terminated.
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    // Stores into the default collection under the label shown to the user; an entry with the same
    // attributes is updated rather than duplicated.
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kovra sign-in", value.get(), nullptr, &raw,
                                      "service", service_.c_str(), "account", account_.c_str(), nullptr);
    if (raw) return fail(store_error(ErrorPtr(raw)));
    return {};
  }

  Status remove() override {
    GError* raw = nullptr;
    // FALSE without an error means there was no entry.
    secret_password_clear_sync(schema(), nullptr, &raw, "service", service_.c_str(), "account", account_.c_str(),
                               nullptr);
    // Only the error pointer is checked, so clearing an entry that does not exist succeeds.
    if (raw) return fail(store_error(ErrorPtr(raw)));
    return {};
  }

 private:
  std::string service_;
  std::string account_;
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store(std::string service, std::string account) {
  return std::make_unique<SecretServiceStore>(std::move(service), std::move(account));
}

CredentialStore& system_credentials() {
  // One store for the whole process, built on first use, with a fixed service and account.
  static SecretServiceStore store("kovra", "login");
  return store;
}

}  // namespace kovra::config
