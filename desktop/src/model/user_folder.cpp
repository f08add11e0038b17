#include "model/user_folder.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "kovra/bytes.hpp"
#include "kovra/chunker.hpp"
#include "model/state.hpp"

namespace kovra_desktop {
namespace {

namespace fs = kovra::fs;

constexpr const char* kLockFileName = "desktop.lock";

// The folder by its one true path, so that two spellings of one folder (a
// link, a trailing separator) name it alike.
std::string digest_of(const fs::Path& folder) {
  std::error_code ec;
  fs::Path path = std::filesystem::canonical(folder, ec);
  if (ec) path = folder.lexically_normal();
  return kovra::chunker::ChunkHash::of(kovra::as_bytes(path.native())).fmt().substr(0, 16);
}

}  // namespace

UserFolderClaim claim_user_folder(const kovra::config::Options& files) {
  UserFolderClaim claim;
  auto signin = kovra::config::path(files);
  if (!signin || !signin->has_parent_path()) return claim;
  const fs::Path folder = signin->parent_path();
  fs::FileSystem& fs = file_system(files);
  // Where nothing can be made or locked, nothing can be saved either: the
  // run goes on without the lock.
  if (!fs.create_dirs(folder)) return claim;
  claim.digest = digest_of(folder);
  auto lock = fs.lock_file(folder / kLockFileName);
  if (lock) {
    claim.lock = std::move(*lock);
  } else if (lock.error().is_os(EWOULDBLOCK)) {
    claim.held_elsewhere = true;
  }
  return claim;
}

UserFolderClaim claim_user_folder() { return claim_user_folder(kovra::config::Options{}); }

}  // namespace kovra_desktop
