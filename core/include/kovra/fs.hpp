// The library's one way to the file system. Modules take a FileSystem& so
// that tests can put a fault-injecting one in place of the real one.
//
// Threads: the real FileSystem, and a Folder it opened, may be shared by
// every thread; each ReadableFile and WritableFile is used by one thread at
// a time.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  std::uint64_t device = 0;  // with `inode`, which file this is
  std::uint64_t inode = 0;
  unsigned mode = 0;  // the permission bits (07777)
};

struct DirEntry {
  std::string name;  // the entry's name as the system gives it (raw bytes)
  // The type as the listing gives it (without following a link), when it does.
  std::optional<FileType> type;
};

// A file open for reading. Reads fill as much of `into` as they can and
// answer the count; 0 means the end of the file.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Metadata of the file that was opened, whatever its name holds by now.
  virtual Result<FileInfo> info() = 0;
  virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
  // Reads from `offset` without moving where `read` goes on; several
  // threads may read at once.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
};

// A file open for writing. `append` writes every byte or fails (a write
// interrupted by a signal is repeated, one that accepts nothing is an error).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status append(std::span<const std::uint8_t> bytes) = 0;
  // Returns once the bytes written and the file's metadata are on the
  // storage device, where a power loss cannot take them.
  virtual Status sync() = 0;
  virtual Status close() = 0;
  // Takes the exclusive lock of the open file without waiting, held until
  // it is closed: false when another open of the file holds it, in this
  // process or another. Fails where the file system keeps no locks.
  virtual Result<bool> try_lock() { return fail(Error::os(EOPNOTSUPP)); }
};

// A file open for writing at chosen offsets; several threads may write
// different ranges of it at once.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Writes every byte at `offset` or fails.
  virtual Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  virtual Status set_size(std::uint64_t size) = 0;
  // A hint that the range, within the size, is about to be written: its
  // pages are made ready in memory beforehand, outside the file's lock that
  // every write takes, where the system can (by default nothing happens).
  virtual void prepare(std::uint64_t offset, std::uint64_t length);
  virtual Status close() = 0;
};

// A file being written that has no name yet. `link` gives it its first
// name; it fails with EEXIST when that name is taken (nothing is replaced).
// Dropped without a link, the file disappears.
class UnnamedFile : public WritableFile {
 public:
  virtual Status link(const Path& destination) = 0;
};

// A folder held open. Relative paths given to it resolve below it and never
// through a symbolic link (a link met on the way fails with ELOOP or
// ENOTDIR), so a folder swapped for a link between two calls cannot send a
// write or a removal anywhere else. Relative paths use '/' and hold no "."
// or ".." components.
class Folder {
 public:
  virtual ~Folder() = default;
  // The path it was opened by, for messages.
  virtual const Path& path() const = 0;
  // The folder itself (its identity, to tell whether a name still holds it).
  virtual Result<FileInfo> info() = 0;
  // Metadata of the entry itself.
  virtual Result<FileInfo> stat(std::string_view relative) = 0;
  virtual Result<std::vector<DirEntry>> list() = 0;
  virtual Result<std::unique_ptr<Folder>> open_folder(std::string_view relative) = 0;
  // Opens a regular file for reading. Anything else there fails without
  // waiting (a pipe does not hold the open up): EINVAL, or ENXIO for a
  // socket.
  virtual Result<std::unique_ptr<ReadableFile>> open_read(std::string_view relative) = 0;
  // Creates one folder (mode 0777 less the umask); EEXIST when the name is taken.
  virtual Status make_folder(std::string_view relative) = 0;
  // Creates a new file (`mode` less the umask); EEXIST when the name is
  // taken, by a link included.
  virtual Result<std::unique_ptr<OutputFile>> create_file(std::string_view relative, unsigned mode = 0666) = 0;
  // Removes the entry itself: an empty folder, or anything else (a link, not
  // what it points to).
  virtual Status remove(std::string_view relative, bool is_folder) = 0;
  // Renames an entry of this folder onto another name of it.
  virtual Status rename(std::string_view from, std::string_view to) = 0;
  // As rename, onto a name that must be free: EEXIST (or ENOTEMPTY) when it
  // is taken, and nothing is replaced.
  virtual Status rename_new(std::string_view from, std::string_view to) = 0;
  // Swaps two entries of this folder in one step: each name then holds
  // what the other held, and no moment passes with either name free. Both
  // must exist (ENOENT). Fails with EINVAL where the file system cannot
  // swap names.
  virtual Status exchange(std::string_view first, std::string_view second) = 0;
  // Takes the exclusive lock of the folder itself without waiting, held
  // until this open folder is dropped: false when another open of it holds
  // the lock, in this process or another. Fails where the system cannot
  // lock the folder.
  virtual Result<bool> try_lock() = 0;
};

// An exclusive lock on a file, held until it is dropped.
class FileLock {
 public:
  virtual ~FileLock() = default;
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
  // Returns once the folder's entries (names made, renamed or removed in
  // it) are on the storage device.
  virtual Status sync_folder(const Path& path) = 0;
  virtual Status remove_file(const Path& path) = 0;
  // Removes a file or a folder with everything inside it.
  virtual Status remove_all(const Path& path) = 0;
  // Opens the folder at `path` (links along `path` itself are followed).
  virtual Result<std::unique_ptr<Folder>> open_folder(const Path& path) = 0;
  // A new unnamed file on the file system of the folder `dir`. Fails with
  // EOPNOTSUPP where the system cannot make one, or could not name it later;
  // callers then write a named temporary file instead.
  virtual Result<std::unique_ptr<UnnamedFile>> create_unnamed(const Path& dir, unsigned mode = 0666) = 0;
  // Opens the file at `path`, made with `mode` (less the umask) when it is
  // missing and otherwise left as it is, and takes its exclusive lock
  // without waiting: EWOULDBLOCK when another open of it holds the lock, in
  // this process or another. A link at `path` is not followed (ELOOP), so
  // the lock never makes a file elsewhere.
  virtual Result<std::unique_ptr<FileLock>> lock_file(const Path& path, unsigned mode = 0666) = 0;

  // Conveniences built on the operations above.
  Result<Bytes> read_file(const Path& path);
  Status write_file(const Path& path, std::span<const std::uint8_t> bytes, unsigned mode = 0666);
  bool exists(const Path& path);  // stat succeeds
};

// An operating-system error about `path`, in the form of every error that
// names a file: the system's text, a colon, the path ("Not a directory:
// /builds/Game/Windows/live"); bytes of the path that are not UTF-8 are
// shown as U+FFFD.
Error os_error(int errno_value, const Path& path);
// The same about a call on two paths (a rename): "Invalid cross-device
// link: /store/tmp/1-2 -> /store/objects/ab/cd".
Error os_error(int errno_value, const Path& from, const Path& to);

// Whether `error` says that nothing is by the name asked for: it is missing
// (ENOENT), a name on the way is no folder (ENOTDIR), or a link stands where
// none is followed (ELOOP), as a folder's relative paths and a loop of
// links answer.
bool is_not_found(const Error& error);

// Replaces `file` with `bytes` so that a crash or a power loss at any
// moment leaves the old file or the new one, whole: the bytes go to a
// temporary file beside it, which is flushed and renamed over it, and the
// folder is flushed after the rename. A new file is made with `mode` (less
// the umask); one that exists keeps its mode. Any failure before the rename
// leaves the old file as it was and no temporary; a failing flush of the
// folder is reported though the new file is in place by then. Temporaries
// of the same file that an interrupted save left are removed first.
// Two saves of one file at once are not ordered: the last rename wins.
Status replace_file(FileSystem& fs, const Path& file, std::span<const std::uint8_t> bytes, unsigned mode = 0666);

// The real file system of this machine.
FileSystem& real();

// The user's home folder: HOME when it is set and not empty (an empty one
// would put per-user files below the current folder), else the user
// database's entry; none when neither gives one.
std::optional<Path> home_dir();

}  // namespace kovra::fs
