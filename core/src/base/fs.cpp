#include "kovra/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "kovra/text.hpp"
#include "kovra/unique_fd.hpp"

namespace kovra::fs {
namespace {

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) info.type = FileType::regular;
  else if (S_ISDIR(st.st_mode)) info.type = FileType::directory;
  else if (S_ISLNK(st.st_mode)) info.type = FileType::symlink;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.mode = st.st_mode & 07777;
  return info;
}

std::optional<FileType> type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return FileType::regular;
    case DT_DIR: return FileType::directory;
    case DT_LNK: return FileType::symlink;
    case DT_UNKNOWN: return std::nullopt;
    default: return FileType::other;
  }
}

// The error in errno right now, about `path`.
Error failed_at(const Path& path) { return os_error(errno, path); }

// Every entry of the open folder `fd` (at `path`) but "." and "..", read
// from its start; the listing takes the descriptor and closes it.
Result<std::vector<DirEntry>> read_entries(UniqueFd fd, const Path& path) {
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return fail(failed_at(path));
  fd.release();
  std::vector<DirEntry> entries;
  int error = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      error = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), type_of(entry->d_type)});
  }
  ::closedir(dir);
  if (error != 0) return fail(os_error(error, path));
  return entries;
}

// A write that accepts nothing, which a full device can answer.
Error short_write(const Path& path) {
  return Error::os(EIO, fmt::format("failed to write whole buffer: {}", utf8_lossy(path.native())));
}

Status write_all(int fd, std::span<const std::uint8_t> bytes, const Path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(failed_at(path));
    }
    if (n == 0) return fail(short_write(path));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status close_fd(int fd, const Path& path) {
  if (::close(fd) != 0 && errno != EINTR) return fail(failed_at(path));
  return {};
}

Status sync_fd(int fd, const Path& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(failed_at(path));
  }
  return {};
}

// Takes the exclusive lock of the open file `fd` (at `path`) without
// waiting: false when another open of the file holds it.
Result<bool> try_flock(int fd, const Path& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(failed_at(path));
  }
}

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// Opens `relative` below `dir` without following any link and without
// leaving `dir`; answers the descriptor or -1 with errno set. The kernel
// does it in one call where it can; otherwise one component at a time.
int open_beneath(int dir, const std::string& path, int flags, mode_t mode = 0) {
  static std::atomic<bool> has_openat2{true};
  if (has_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    has_openat2.store(false, std::memory_order_relaxed);
  }
  int current = dir;
  auto release = [&] {
    if (current != dir) {
      int e = errno;
      ::close(current);
      errno = e;
    }
  };
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    std::string name = path.substr(start, slash - start);
    int next = ::openat(current, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    release();
    if (next < 0) return -1;
    current = next;
  }
  int fd = ::openat(current, path.c_str() + start, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  release();
  return fd;
}

// The folder holding the last component of `relative` and that component.
struct Parent {
  UniqueFd held;  // set when the parent is not `dir` itself
  int fd = -1;
  std::string name;
};

// `relative` below the folder at `dir_path`, for messages.
Path below(const Path& dir_path, std::string_view relative) { return dir_path / Path(std::string(relative)); }

Result<Parent> parent_of(int dir, const Path& dir_path, std::string_view relative) {
  std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return Parent{UniqueFd(), dir, std::string(relative)};
  int fd = open_beneath(dir, std::string(relative.substr(0, slash)), O_PATH | O_DIRECTORY);
  if (fd < 0) {
    const int error = errno;
    return fail(os_error(error, below(dir_path, relative)));
  }
  return Parent{UniqueFd(fd), fd, std::string(relative.substr(slash + 1))};
}

// Where an open file lies, for its messages: the folder it was opened in
// (shared with that folder, so that opening a file copies no path) and its
// path there, or else its whole path. Joined only for a message.
struct FileName {
  std::shared_ptr<const Path> folder;
  std::string path;
};

Error failed_at(const FileName& name) {
  const int error = errno;
  return os_error(error, name.folder ? below(*name.folder, name.path) : Path(name.path));
}

class PosixReadable final : public ReadableFile {
 public:
  PosixReadable(int fd, FileName name) : fd_(fd), path_(std::move(name)) {}

  Result<FileInfo> info() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return fail(failed_at(path_));
    return info_of(st);
  }

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(failed_at(path_));
    }
  }

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) override {
    for (;;) {
      ssize_t n = ::pread(fd_.get(), into.data(), into.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(failed_at(path_));
    }
  }

 private:
  UniqueFd fd_;
  FileName path_;
};

class PosixWritable final : public WritableFile {
 public:
  PosixWritable(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritable() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status append(std::span<const std::uint8_t> bytes) override { return write_all(fd_, bytes, path_); }

  Status sync() override { return sync_fd(fd_, path_); }

  Status close() override { return close_fd(std::exchange(fd_, -1), path_); }

  Result<bool> try_lock() override { return try_flock(fd_, path_); }

 private:
  int fd_;
  Path path_;
};

class PosixOutput final : public OutputFile {
 public:
  PosixOutput(int fd, FileName name) : fd_(fd), path_(std::move(name)) {}
  ~PosixOutput() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(failed_at(path_));
      }
      if (n == 0) return fail(short_write(path_.folder ? below(*path_.folder, path_.path) : Path(path_.path)));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  Status set_size(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(failed_at(path_));
    return {};
  }

  // Pages of a range not yet written read as zeros: bringing them in makes
  // them ready for the writes. Only a hint, so a failure is of no account.
  void prepare(std::uint64_t offset, std::uint64_t length) override {
    (void)::readahead(fd_, static_cast<off_t>(offset), static_cast<std::size_t>(length));
  }

  Status close() override {
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return fail(failed_at(path_));
    return {};
  }

 private:
  int fd_;
  FileName path_;
};

// Named in messages by the folder it was made in.
class PosixUnnamed final : public UnnamedFile {
 public:
  PosixUnnamed(int fd, Path dir) : fd_(fd), dir_(std::move(dir)) {}
  ~PosixUnnamed() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status append(std::span<const std::uint8_t> bytes) override { return write_all(fd_, bytes, dir_); }

  Status sync() override { return sync_fd(fd_, dir_); }

  Status link(const Path& destination) override {
    // Naming a file by its descriptor needs no privilege through /proc.
    std::string self = fmt::format("/proc/self/fd/{}", fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    int e = errno;
    if (e == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return fail(os_error(EOPNOTSUPP, destination));
    return fail(os_error(e, destination));
  }

  Status close() override { return close_fd(std::exchange(fd_, -1), dir_); }

  Result<bool> try_lock() override { return try_flock(fd_, dir_); }

 private:
  int fd_;
  Path dir_;
};

class PosixFolder final : public Folder {
 public:
  PosixFolder(int fd, Path path) : fd_(fd), path_(std::make_shared<const Path>(std::move(path))) {}

  const Path& path() const override { return *path_; }

  Result<FileInfo> info() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return fail(failed_at(*path_));
    return info_of(st);
  }

  Result<FileInfo> stat(std::string_view relative) override {
    auto parent = parent_of(fd_.get(), *path_, relative);
    if (!parent) return fail(std::move(parent).error());
    struct stat st;
    if (::fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(at(relative));
    return info_of(st);
  }

  // A descriptor of its own, so that every listing starts from the top.
  Result<std::vector<DirEntry>> list() override {
    UniqueFd fd(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) return fail(failed_at(*path_));
    return read_entries(std::move(fd), *path_);
  }

  Result<std::unique_ptr<Folder>> open_folder(std::string_view relative) override {
    int fd = open_beneath(fd_.get(), std::string(relative), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail(at(relative));
    return std::make_unique<PosixFolder>(fd, below(*path_, relative));
  }

  // Non-blocking, so that a pipe or a device cannot hold the open up. Only
  // a regular file is handed out, and its reads never wait on the flag, so
  // it stays set: two calls fewer for every file a commit reads.
  Result<std::unique_ptr<ReadableFile>> open_read(std::string_view relative) override {
    std::string name(relative);
    UniqueFd fd(open_beneath(fd_.get(), name, O_RDONLY | O_NONBLOCK));
    if (!fd.is_open()) return fail(at(relative));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(at(relative));
    if (!S_ISREG(st.st_mode)) return fail(os_error(EINVAL, below(*path_, relative)));
    return std::make_unique<PosixReadable>(fd.release(), FileName{path_, std::move(name)});
  }

  Status make_folder(std::string_view relative) override {
    auto parent = parent_of(fd_.get(), *path_, relative);
    if (!parent) return fail(std::move(parent).error());
    if (::mkdirat(parent->fd, parent->name.c_str(), 0777) != 0) return fail(at(relative));
    return {};
  }

  Result<std::unique_ptr<OutputFile>> create_file(std::string_view relative, unsigned mode) override {
    // Readable too, which `prepare` needs.
    std::string name(relative);
    int fd = open_beneath(fd_.get(), name, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0) return fail(at(relative));
    return std::make_unique<PosixOutput>(fd, FileName{path_, std::move(name)});
  }

  Status remove(std::string_view relative, bool is_folder) override {
    auto parent = parent_of(fd_.get(), *path_, relative);
    if (!parent) return fail(std::move(parent).error());
    if (::unlinkat(parent->fd, parent->name.c_str(), is_folder ? AT_REMOVEDIR : 0) != 0) return fail(at(relative));
    return {};
  }

  Status rename(std::string_view from, std::string_view to) override {
    auto source = parent_of(fd_.get(), *path_, from);
    if (!source) return fail(std::move(source).error());
    auto target = parent_of(fd_.get(), *path_, to);
    if (!target) return fail(std::move(target).error());
    if (::renameat(source->fd, source->name.c_str(), target->fd, target->name.c_str()) != 0) return fail(at(from, to));
    return {};
  }

  Status rename_new(std::string_view from, std::string_view to) override {
    auto source = parent_of(fd_.get(), *path_, from);
    if (!source) return fail(std::move(source).error());
    auto target = parent_of(fd_.get(), *path_, to);
    if (!target) return fail(std::move(target).error());
    if (::renameat2(source->fd, source->name.c_str(), target->fd, target->name.c_str(), RENAME_NOREPLACE) == 0)
      return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(at(from, to));
    // A file system without the flag: the name is looked at first, which
    // leaves only the moment between the two calls for a name made
    // meanwhile to be replaced (an empty folder; anything else stops the
    // rename).
    struct stat st;
    if (::fstatat(target->fd, target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return fail(os_error(EEXIST, below(*path_, to)));
    if (errno != ENOENT) return fail(at(to));
    if (::renameat(source->fd, source->name.c_str(), target->fd, target->name.c_str()) != 0) return fail(at(from, to));
    return {};
  }

  Status exchange(std::string_view first, std::string_view second) override {
    auto one = parent_of(fd_.get(), *path_, first);
    if (!one) return fail(std::move(one).error());
    auto other = parent_of(fd_.get(), *path_, second);
    if (!other) return fail(std::move(other).error());
    if (::renameat2(one->fd, one->name.c_str(), other->fd, other->name.c_str(), RENAME_EXCHANGE) == 0) return {};
    // A kernel without the call is a file system that cannot swap names.
    if (errno == ENOSYS) {
      errno = EINVAL;
      return fail(at(first, second));
    }
    return fail(at(first, second));
  }

  Result<bool> try_lock() override { return try_flock(fd_.get(), *path_); }

 private:
  // The error in errno right now, about entries of this folder.
  Error at(std::string_view relative) const {
    const int error = errno;
    return os_error(error, below(*path_, relative));
  }
  Error at(std::string_view from, std::string_view to) const {
    const int error = errno;
    return os_error(error, below(*path_, from), below(*path_, to));
  }

  UniqueFd fd_;
  std::shared_ptr<const Path> path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<FileInfo> stat(const Path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(failed_at(path));
    return info_of(st);
  }

  Result<FileInfo> lstat(const Path& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(failed_at(path));
    return info_of(st);
  }

  Result<std::vector<DirEntry>> list_dir(const Path& path) override {
    // Non-blocking, as opendir opens: a pipe at the path cannot hold it up.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) return fail(failed_at(path));
    return read_entries(std::move(fd), path);
  }

  Status create_dirs(const Path& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(os_error(ec.value(), path));
    return {};
  }

  Result<std::unique_ptr<ReadableFile>> open_read(const Path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(failed_at(path));
    return std::make_unique<PosixReadable>(fd, FileName{nullptr, path.native()});
  }

  Result<std::unique_ptr<WritableFile>> open_write(const Path& path, unsigned mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(failed_at(path));
    return std::make_unique<PosixWritable>(fd, path);
  }

  Status rename(const Path& from, const Path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error(errno, from, to));
    return {};
  }

  Status set_mode(const Path& path, unsigned mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(failed_at(path));
    return {};
  }

  Status sync_folder(const Path& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) return fail(failed_at(path));
    Status synced = sync_fd(fd.get(), path);
    // File systems that cannot flush a folder answer EINVAL: nothing more
    // can be done there.
    if (!synced && synced.error().is_os(EINVAL)) return {};
    return synced;
  }

  Status remove_file(const Path& path) override {
    if (::unlink(path.c_str()) != 0) return fail(failed_at(path));
    return {};
  }

  Status remove_all(const Path& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(os_error(ec.value(), path));
    return {};
  }

  Result<std::unique_ptr<Folder>> open_folder(const Path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(failed_at(path));
    return std::make_unique<PosixFolder>(fd, path);
  }

  Result<std::unique_ptr<UnnamedFile>> create_unnamed(const Path& dir, unsigned mode) override {
    // Without /proc an unnamed file could never be linked: say so before
    // its bytes are written, so that a writer streaming them takes a named
    // file instead.
    static const bool can_name = ::access("/proc/self/fd", F_OK) == 0;
    if (!can_name) return fail(os_error(EOPNOTSUPP, dir));
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_unique<PosixUnnamed>(fd, dir);
    // Kernels and file systems without unnamed files answer these.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return fail(os_error(EOPNOTSUPP, dir));
    return fail(failed_at(dir));
  }

  Result<std::unique_ptr<FileLock>> lock_file(const Path& path, unsigned mode) override {
    // Open for writing too: where locks are kept by a file server, an
    // exclusive one needs it.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.is_open()) return fail(failed_at(path));
    auto locked = try_flock(fd.get(), path);
    if (!locked) return fail(locked.error());
    if (!*locked) return fail(os_error(EWOULDBLOCK, path));
    return std::make_unique<PosixFileLock>(std::move(fd));
  }
};

}  // namespace

void OutputFile::prepare(std::uint64_t, std::uint64_t) {}

Result<Bytes> FileSystem::read_file(const Path& path) {
  auto file = open_read(path);
  if (!file) return fail(file.error());
  // Read straight into the answer; the size is a hint, the end of file decides.
  Bytes bytes;
  std::size_t hint = 0;
  if (auto info = stat(path); info && info->type == FileType::regular) hint = info->size;
  bytes.resize(hint + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    auto n = (*file)->read(std::span(bytes).subspan(filled));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  bytes.resize(filled);
  return bytes;
}

Status FileSystem::write_file(const Path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  auto file = open_write(path, mode);
  if (!file) return fail(file.error());
  KOVRA_TRY((*file)->append(bytes));
  return (*file)->close();
}

bool FileSystem::exists(const Path& path) { return stat(path).has_value(); }

Error os_error(int errno_value, const Path& path) {
  return Error::os(errno_value, fmt::format("{}: {}", os_message(errno_value), utf8_lossy(path.native())));
}

Error os_error(int errno_value, const Path& from, const Path& to) {
  return Error::os(errno_value, fmt::format("{}: {} -> {}", os_message(errno_value), utf8_lossy(from.native()),
                                            utf8_lossy(to.native())));
}

bool is_not_found(const Error& error) { return error.is_os(ENOENT) || error.is_os(ENOTDIR) || error.is_os(ELOOP); }

FileSystem& real() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace kovra::fs
