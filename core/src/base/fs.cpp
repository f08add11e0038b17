#include "kovra/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kovra::fs {
namespace {

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) info.type = FileType::regular;
  else if (S_ISDIR(st.st_mode)) info.type = FileType::directory;
  else if (S_ISLNK(st.st_mode)) info.type = FileType::symlink;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  info.mode = st.st_mode & 07777;
  return info;
}

class PosixReadable final : public ReadableFile {
 public:
  explicit PosixReadable(int fd) : fd_(fd) {}
  ~PosixReadable() override { ::close(fd_); }

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    for (;;) {
      ssize_t n = ::read(fd_, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(Error::last_os());
    }
  }

 private:
  int fd_;
};

class PosixWritable final : public WritableFile {
 public:
  explicit PosixWritable(int fd) : fd_(fd) {}
  ~PosixWritable() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status append(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::last_os());
      }
      if (n == 0) return fail(Error::os(EIO, "failed to write whole buffer"));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status close() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(Error::last_os());
    return {};
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<FileInfo> stat(const Path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os());
    return info_of(st);
  }

  Result<FileInfo> lstat(const Path& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_os());
    return info_of(st);
  }

  Result<std::vector<DirEntry>> list_dir(const Path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return fail(Error::last_os());
    std::vector<DirEntry> entries;
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (!entry) {
        int e = errno;
        ::closedir(dir);
        if (e != 0) return fail(Error::os(e));
        return entries;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name)});
    }
  }

  Status create_dirs(const Path& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(Error::os(ec.value()));
    return {};
  }

  Result<std::unique_ptr<ReadableFile>> open_read(const Path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::last_os());
    return std::make_unique<PosixReadable>(fd);
  }

  Result<std::unique_ptr<WritableFile>> open_write(const Path& path, unsigned mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(Error::last_os());
    return std::make_unique<PosixWritable>(fd);
  }

  Status rename(const Path& from, const Path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
    return {};
  }

  Status set_mode(const Path& path, unsigned mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(Error::last_os());
    return {};
  }

  Status remove_file(const Path& path) override {
    if (::unlink(path.c_str()) != 0) return fail(Error::last_os());
    return {};
  }

  Status remove_all(const Path& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(Error::os(ec.value()));
    return {};
  }
};

}  // namespace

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

FileSystem& real() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace kovra::fs
