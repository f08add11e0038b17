/*
 * Picks the store root: KOVRA_STORE when set, else .kovra under the home folder.
 */
#include <cstdlib>

#include "kovra/store.hpp"

namespace kovra::store {

std::optional<Path> default_root() {
  if (const char* store = std::getenv("KOVRA_STORE")) return Path(store);
  auto home = fs::home_dir();
  if (!home) return std::nullopt;
  return *home / ".kovra";
}

}  // namespace kovra::store
