/*
 * Finds the user's home folder from a non-empty HOME, else from the password entry for the real
 * user id.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kovra/fs.hpp"

namespace kovra::fs {

std::optional<Path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return Path(home);

  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means the buffer was too small; it doubles until the entry fits.
  while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return Path(found->pw_dir);
}

}  // namespace kovra::fs
