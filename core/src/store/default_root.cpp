#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "kovra/store.hpp"

namespace kovra::store {
namespace {

std::optional<Path> home_from_user_database() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  return Path(found->pw_dir);
}

std::optional<Path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return Path(home);
  return home_from_user_database();
}

}  // namespace

std::optional<Path> default_root() {
  if (const char* store = std::getenv("KOVRA_STORE")) return Path(store);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".kovra";
}

}  // namespace kovra::store
