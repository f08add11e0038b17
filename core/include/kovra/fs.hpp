// The library's one way to the file system. Modules take a FileSystem& so
// that tests can put a fault-injecting one in place of the real one.
//
// Threads: the real FileSystem may be shared by every thread; each
// ReadableFile and WritableFile is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kovra/bytes.hpp"
#include "kovra/error.hpp"

namespace kovra::fs {

using Path = std::filesystem::path;

struct Timestamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const Timestamp&) const = default;
};

enum class FileType { regular, directory, symlink, other };

struct FileInfo {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  Timestamp modified;
  unsigned mode = 0;  // the permission bits (07777)
};

struct DirEntry {
  std::string name;  // the entry's name as the system gives it (raw bytes)
};

// A file open for reading. Reads fill as much of `into` as they can and
// answer the count; 0 means the end of the file.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
};

// A file open for writing. `append` writes every byte or fails (a write
// interrupted by a signal is repeated, one that accepts nothing is an error).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status append(std::span<const std::uint8_t> bytes) = 0;
  virtual Status close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Metadata following symbolic links (stat) or of the entry itself (lstat).
  virtual Result<FileInfo> stat(const Path& path) = 0;
  virtual Result<FileInfo> lstat(const Path& path) = 0;
  virtual Result<std::vector<DirEntry>> list_dir(const Path& path) = 0;
  // Creates the folder and every missing parent (mode 0777 less the umask).
  virtual Status create_dirs(const Path& path) = 0;
  virtual Result<std::unique_ptr<ReadableFile>> open_read(const Path& path) = 0;
  // Creates or truncates; `mode` is applied less the umask on creation.
  virtual Result<std::unique_ptr<WritableFile>> open_write(const Path& path, unsigned mode = 0666) = 0;
  virtual Status rename(const Path& from, const Path& to) = 0;
  // Sets the permission bits exactly (the umask does not apply).
  virtual Status set_mode(const Path& path, unsigned mode) = 0;
  virtual Status remove_file(const Path& path) = 0;
  // Removes a file or a folder with everything inside it.
  virtual Status remove_all(const Path& path) = 0;

  // Conveniences built on the operations above.
  Result<Bytes> read_file(const Path& path);
  Status write_file(const Path& path, std::span<const std::uint8_t> bytes, unsigned mode = 0666);
  bool exists(const Path& path);  // stat succeeds
};

// The real file system of this machine.
FileSystem& real();

// The user's home folder: HOME when it is set and not empty (an empty one
// would put per-user files below the current folder), else the user
// database's entry; none when neither gives one.
std::optional<Path> home_dir();

}  // namespace kovra::fs
