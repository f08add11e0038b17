// Replacing a small file whole, so that it survives a crash or a power loss.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kovra/fs.hpp"

namespace kovra::fs {
namespace {

std::atomic<std::uint64_t> SAVES{0};

// The temporaries this process is writing now; every other one with its
// process id was left by an earlier process that had the same id. Never
// destroyed: a save may still run while the process exits.
struct InFlightSet {
  std::mutex lock;
  std::set<Path> paths;
};

InFlightSet& in_flight_set() {
  static auto* set = new InFlightSet;
  return *set;
}

class InFlight {
 public:
  explicit InFlight(Path path) : path_(std::move(path)) {
    InFlightSet& set = in_flight_set();
    std::lock_guard guard(set.lock);
    set.paths.insert(path_);
  }
  ~InFlight() {
    InFlightSet& set = in_flight_set();
    std::lock_guard guard(set.lock);
    set.paths.erase(path_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  const Path& path() const { return path_; }

 private:
  Path path_;
};

bool in_flight(const Path& path) {
  InFlightSet& set = in_flight_set();
  std::lock_guard guard(set.lock);
  return set.paths.contains(path);
}

std::optional<std::uint64_t> number(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

// The process id in a temporary's name for `file`: ".{file}.{pid}-{n}.tmp",
// or "{file}.{pid}-{n}.tmp" as earlier versions named the sign-in's.
std::optional<std::uint64_t> temporary_pid(std::string_view entry, std::string_view file) {
  if (entry.starts_with('.') && entry.substr(1).starts_with(file)) entry.remove_prefix(1);
  if (!entry.starts_with(file) || !entry.ends_with(".tmp")) return std::nullopt;
  entry.remove_prefix(file.size());
  entry.remove_suffix(4);
  if (!entry.starts_with('.')) return std::nullopt;
  entry.remove_prefix(1);
  std::size_t dash = entry.find('-');
  if (dash == std::string_view::npos || !number(entry.substr(dash + 1))) return std::nullopt;
  return number(entry.substr(0, dash));
}

Path folder_of(const Path& file) { return file.has_parent_path() ? file.parent_path() : Path("."); }

bool process_alive(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Temporaries of `file` that no live save is writing. Removal is best
// effort: one left behind costs only its few bytes.
void remove_stale_temporaries(FileSystem& fs, const Path& file) {
  const Path folder = folder_of(file);
  const std::string name = file.filename().native();
  auto entries = fs.list_dir(folder);
  if (!entries) return;
  const auto self = static_cast<std::uint64_t>(::getpid());
  for (const DirEntry& entry : *entries) {
    auto pid = temporary_pid(entry.name, name);
    if (!pid) continue;
    const Path path = folder / entry.name;
    if (*pid == self ? in_flight(path) : process_alive(*pid)) continue;
    (void)fs.remove_file(path);
  }
}

// Writes, flushes and closes the temporary; `keep_mode` is the mode of the
// file it is to replace, when there is one.
Status write_temporary(FileSystem& fs, const Path& temporary, std::span<const std::uint8_t> bytes, unsigned mode,
                       std::optional<unsigned> keep_mode) {
  // Private until it takes the old file's mode, so that it is never more
  // open than that file.
  auto file = fs.open_write(temporary, keep_mode ? 0600 : mode);
  if (!file) return fail(file.error());
  KOVRA_TRY((*file)->append(bytes));
  if (keep_mode) KOVRA_TRY(fs.set_mode(temporary, *keep_mode));
  KOVRA_TRY((*file)->sync());
  return (*file)->close();
}

}  // namespace

Status replace_file(FileSystem& fs, const Path& file, std::span<const std::uint8_t> bytes, unsigned mode) {
  std::optional<unsigned> keep_mode;
  if (auto existing = fs.stat(file)) keep_mode = existing->mode;
  remove_stale_temporaries(fs, file);

  InFlight temporary(folder_of(file) / fmt::format(".{}.{}-{}.tmp", file.filename().native(), ::getpid(),
                                                   SAVES.fetch_add(1, std::memory_order_relaxed)));
  Status written = write_temporary(fs, temporary.path(), bytes, mode, keep_mode);
  if (written) written = fs.rename(temporary.path(), file);
  if (!written) {
    (void)fs.remove_file(temporary.path());
    return written;
  }
  return fs.sync_folder(folder_of(file));
}

}  // namespace kovra::fs
