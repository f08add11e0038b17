#include "model/user_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "model/state.hpp"

namespace kovra_desktop {
namespace {

namespace fs = kovra::fs;

constexpr const char* kLockFileName = "desktop.lock";

// Asked of the system itself, not of `files`: whether this user may make
// and replace files there is the system's rule (modes, owners, access lists,
// a read-only mount), which no double of the file system knows better.
bool can_write(const fs::Path& folder) { return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0; }

}  // namespace

kovra::Result<UserFolderClaim> claim_user_folder(const kovra::config::Options& files) {
  UserFolderClaim claim;
  auto signin = kovra::config::path(files);
  if (!signin || !signin->has_parent_path()) return claim;
  claim.folder = signin->parent_path();
  fs::FileSystem& fs = file_system(files);
  // Where the folder cannot be made, nothing can be saved in it either: the
  // run goes on without the lock.
  if (!fs.create_dirs(claim.folder)) return claim;

  kovra::Error folder_error;
  if (auto folder = fs.open_folder(claim.folder); !folder) {
    folder_error = folder.error();
  } else if (auto locked = (*folder)->try_lock(); !locked) {
    folder_error = locked.error();
  } else if (!*locked) {
    claim.held_elsewhere = true;
    return claim;
  } else {
    claim.folder_lock = std::move(*folder);
  }

  auto file = fs.lock_file(claim.folder / kLockFileName);
  if (file) {
    claim.file_lock = std::move(*file);
  } else if (file.error().is_os(EWOULDBLOCK)) {
    claim.folder_lock.reset();
    claim.held_elsewhere = true;
    return claim;
  }
  if (claim.folder_lock || claim.file_lock || !can_write(claim.folder)) return claim;
  // A folder that can be written to but not locked would let two runs in.
  return kovra::fail(
      kovra::Error::general(fmt::format("the per-user folder {} cannot be locked: {} (its lock file: {})",
                                        claim.folder.string(), folder_error.message, file.error().message)));
}

kovra::Result<UserFolderClaim> claim_user_folder() { return claim_user_folder(kovra::config::Options{}); }

}  // namespace kovra_desktop
