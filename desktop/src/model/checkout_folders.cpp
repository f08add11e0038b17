#include "model/checkout_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "kovra/checkout.hpp"
#include "kovra/chunker.hpp"
#include "kovra/text.hpp"

namespace kovra_desktop {

using kovra::Error;
using kovra::Result;
using kovra::Status;
namespace fs = kovra::fs;

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool keeps(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Whether a stream's folder name would land on a folder that belongs to
// something else below the same platform folder.
bool collides(std::string_view segment) {
  return segment == kPinnedFolder || segment.ends_with(kovra::kStagingSuffix);
}

// Components of a path for comparing places: the root, if any, then every
// component other than empty ones and "." after the first.
std::pair<bool, std::vector<std::string_view>> components(std::string_view path) {
  bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  bool first = true;
  while (!path.empty()) {
    std::size_t cut = path.find('/');
    std::string_view part = path.substr(0, cut);
    if (!part.empty() && (part != "." || (first && !absolute))) parts.push_back(part);
    if (!part.empty() || cut != 0) first = false;
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return {absolute, std::move(parts)};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Entry {
  std::string name;
  unsigned char type;  // DT_* from the listing, DT_UNKNOWN when it gives none
};

// Every entry of the open folder `fd` but "." and "..", read in full
// before anything is done to them. `fd` stays open.
Result<std::vector<Entry>> list_entries(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return kovra::fail(Error::last_os());
  // The copy shares the offset of `fd`; start from the top every time.
  ::lseek(copy, 0, SEEK_SET);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    Error error = Error::last_os();
    ::close(copy);
    return kovra::fail(error);
  }
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  int listing_error = errno;
  ::closedir(dir);
  if (listing_error != 0) return kovra::fail(Error::os(listing_error));
  return entries;
}

Result<unsigned char> entry_type(int fd, const Entry& entry, struct stat* info) {
  if (entry.type != DT_UNKNOWN && entry.type != DT_REG) return entry.type;
  if (::fstatat(fd, entry.name.c_str(), info, AT_SYMLINK_NOFOLLOW) != 0) return kovra::fail(Error::last_os());
  if (S_ISDIR(info->st_mode)) return static_cast<unsigned char>(DT_DIR);
  if (S_ISREG(info->st_mode)) return static_cast<unsigned char>(DT_REG);
  if (S_ISLNK(info->st_mode)) return static_cast<unsigned char>(DT_LNK);
  return static_cast<unsigned char>(DT_UNKNOWN);
}

// The size walk below the open folder `base`, with an explicit stack of
// folders named relative to it, so the tree's depth is bounded by memory
// and not by the number of open files.
Result<std::uint64_t> walk_bytes(int base) {
  std::uint64_t total = 0;
  std::vector<std::string> stack{"."};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    Fd fd(::openat(base, folder.c_str(), kDirFlags));
    if (fd.get() < 0) return kovra::fail(Error::last_os());
    auto entries = list_entries(fd.get());
    if (!entries) return kovra::fail(std::move(entries).error());
    for (const Entry& entry : *entries) {
      struct stat info {};
      auto type = entry_type(fd.get(), entry, &info);
      if (!type) return kovra::fail(std::move(type).error());
      if (*type == DT_DIR) stack.push_back(folder + "/" + entry.name);
      else if (*type == DT_REG) total += static_cast<std::uint64_t>(info.st_size);
    }
  }
  return total;
}

Status unlink_entry(int fd, const std::string& name, int flags) {
  if (::unlinkat(fd, name.c_str(), flags) == 0 || errno == ENOENT) return {};
  return kovra::fail(Error::last_os());
}

// One folder of the removal: its descriptor, its name in the folder above
// and the subfolders still to be emptied.
struct Frame {
  Fd fd;
  std::string name;
  std::vector<std::string> folders;
};

// Removes every entry of `fd` that is not a folder and answers the
// folders, which the caller empties and removes in turn.
Result<std::vector<std::string>> clear_files(int fd) {
  auto entries = list_entries(fd);
  if (!entries) return kovra::fail(std::move(entries).error());
  std::vector<std::string> folders;
  for (const Entry& entry : *entries) {
    struct stat info {};
    // The listing's type is enough here: no size is needed.
    auto type = entry.type != DT_UNKNOWN ? Result<unsigned char>(entry.type) : entry_type(fd, entry, &info);
    if (!type) {
      if (type.error().is_os(ENOENT)) continue;
      return kovra::fail(std::move(type).error());
    }
    if (*type == DT_DIR) folders.push_back(entry.name);
    else KOVRA_TRY(unlink_entry(fd, entry.name, 0));
  }
  return folders;
}

Result<Frame> enter(int parent, std::string name) {
  Fd fd(::openat(parent, name.c_str(), kDirFlags));
  if (fd.get() < 0) return kovra::fail(Error::last_os());
  auto folders = clear_files(fd.get());
  if (!folders) return kovra::fail(std::move(folders).error());
  return Frame{std::move(fd), std::move(name), std::move(*folders)};
}

}  // namespace

std::string path_segment(std::string_view text) {
  text = kovra::trim_unicode(text);
  std::string replaced;
  replaced.reserve(text.size());
  while (!text.empty()) {
    // An ill-formed byte stands alone, so each becomes one '_'.
    std::size_t len = std::max<std::size_t>(kovra::decode_utf8(text).length, 1);
    replaced.push_back(len == 1 && keeps(text.front()) ? text.front() : '_');
    text.remove_prefix(len);
  }
  std::string_view kept = trim_char(trim_char(replaced, '.'), '_');
  if (kept.empty() || kept == "." || kept == "..") return std::string("unnamed");
  return std::string(kept);
}

std::string canonical_name(std::string_view name) {
  if (!name.starts_with(kPinnedPrefix)) return std::string(name);
  auto id = kovra::chunker::ChunkHash::from_str(name.substr(kPinnedPrefix.size()));
  if (!id) return std::string(name);
  return std::string(kPinnedPrefix) + id->fmt();
}

Result<fs::Path> checkout_path_at(std::string_view build_root, std::string_view game, std::string_view platform,
                                  std::string_view name) {
  std::string_view root = kovra::trim_unicode(build_root);
  if (root.empty()) return kovra::fail_general("choose a build root first");
  fs::Path path = fs::Path(std::string(root)) / path_segment(game) / path_segment(platform);
  if (name.starts_with(kPinnedPrefix)) {
    std::string_view id = name.substr(kPinnedPrefix.size());
    std::size_t end = std::min<std::size_t>(id.size(), 8);
    while (end > 0 && end < id.size() && is_continuation(id[end])) --end;
    return path / kPinnedFolder / path_segment(id.substr(0, end));
  }
  std::string segment = path_segment(name);
  if (collides(segment)) segment.push_back('_');
  return path / segment;
}

void upsert_target(std::vector<LocalTarget>& targets, LocalTarget target) {
  auto found = std::ranges::find(targets, target.path, &LocalTarget::path);
  if (found == targets.end()) targets.push_back(std::move(target));
  else *found = std::move(target);
}

std::string path_text(const fs::Path& path) { return kovra::utf8_lossy(path.native()); }

bool same_path(std::string_view a, std::string_view b) { return a == b || components(a) == components(b); }

fs::Path PlaceBelowRoot::path() const { return root / fs::Path(relative()); }

std::string PlaceBelowRoot::relative() const {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined.push_back('/');
    joined += name;
  }
  return joined;
}

std::optional<PlaceBelowRoot> place_below_root(std::string_view build_root, std::string_view path) {
  std::string_view root = kovra::trim_unicode(build_root);
  if (root.empty() || !path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (!root.ends_with('/')) {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  PlaceBelowRoot place{fs::Path(std::string(root)), {}};
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    place.names.emplace_back(name);
    if (slash == std::string_view::npos) return place;
    rest.remove_prefix(slash + 1);
  }
}

Result<std::uint64_t> dir_bytes(const fs::Path& folder) {
  Fd base(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.get() < 0) return kovra::fail(Error::last_os());
  return walk_bytes(base.get());
}

Result<CheckoutFolder> CheckoutFolder::open(const fs::Path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return kovra::fail(Error::os(EINVAL));
  fs::Path parent_path = path.parent_path();
  if (parent_path.empty()) parent_path = ".";
  Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return kovra::fail(Error::last_os());
  Fd folder(::openat(parent.get(), name.c_str(), kDirFlags));
  if (folder.get() < 0) return kovra::fail(Error::last_os());
  return CheckoutFolder(parent.release(), folder.release(), std::move(name));
}

Result<CheckoutFolder> CheckoutFolder::open(const PlaceBelowRoot& place, fs::Path* link) {
  if (place.names.empty()) return kovra::fail(Error::os(EINVAL));
  Fd parent(::open(place.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return kovra::fail(Error::last_os());
  fs::Path reached = place.root;
  for (std::size_t i = 0; i + 1 < place.names.size(); ++i) {
    const std::string& name = place.names[i];
    reached /= name;
    Fd next(::openat(parent.get(), name.c_str(), kDirFlags));
    if (next.get() < 0) {
      Error error = Error::last_os();
      struct stat info {};
      if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        if (link) *link = reached;
        return kovra::fail(Error::os(ELOOP));
      }
      return kovra::fail(error);
    }
    parent = std::move(next);
  }
  const std::string& name = place.names.back();
  Fd folder(::openat(parent.get(), name.c_str(), kDirFlags));
  if (folder.get() < 0) return kovra::fail(Error::last_os());
  return CheckoutFolder(parent.release(), folder.release(), name);
}

CheckoutFolder::CheckoutFolder(CheckoutFolder&& other) noexcept
    : parent_(std::exchange(other.parent_, -1)),
      folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)) {}

CheckoutFolder& CheckoutFolder::operator=(CheckoutFolder&& other) noexcept {
  if (this != &other) {
    close_all();
    parent_ = std::exchange(other.parent_, -1);
    folder_ = std::exchange(other.folder_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

CheckoutFolder::~CheckoutFolder() { close_all(); }

void CheckoutFolder::close_all() {
  if (folder_ >= 0) ::close(folder_);
  if (parent_ >= 0) ::close(parent_);
  folder_ = parent_ = -1;
}

Result<std::string> CheckoutFolder::read_file(std::string_view name) const {
  // Non-blocking so that a pipe in the file's place cannot stall the open.
  Fd fd(::openat(folder_, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return kovra::fail(Error::last_os());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return kovra::fail(Error::last_os());
  if (!S_ISREG(info.st_mode)) return kovra::fail(Error::os(EINVAL));
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kovra::fail(Error::last_os());
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Result<std::uint64_t> CheckoutFolder::bytes() const { return walk_bytes(folder_); }

Status CheckoutFolder::remove() && {
  // The folder held open, never its path again: a link put in its place
  // meanwhile is not followed.
  auto folders = clear_files(folder_);
  if (!folders) return kovra::fail(std::move(folders).error());
  std::vector<Frame> stack;
  stack.push_back(Frame{Fd(std::exchange(folder_, -1)), name_, std::move(*folders)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.folders.empty()) {
      std::string name = std::move(top.name);
      stack.pop_back();
      int parent = stack.empty() ? parent_ : stack.back().fd.get();
      KOVRA_TRY(unlink_entry(parent, name, AT_REMOVEDIR));
      continue;
    }
    std::string name = std::move(top.folders.back());
    top.folders.pop_back();
    auto next = enter(top.fd.get(), name);
    if (next) {
      stack.push_back(std::move(*next));
    } else if (next.error().is_os(ELOOP) || next.error().is_os(ENOTDIR)) {
      // Swapped for a link or a file since the listing: remove that entry.
      KOVRA_TRY(unlink_entry(top.fd.get(), name, 0));
    } else if (!next.error().is_os(ENOENT)) {
      return kovra::fail(std::move(next).error());
    }
  }
  close_all();
  return {};
}

}  // namespace kovra_desktop
