#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include "entries.hpp"
#include "kovra/store.hpp"

namespace kovra::store {
namespace {

// Process id plus this counter keeps temporary names unique.
std::atomic<std::uint64_t> COUNTER{0};

}  // namespace

Path detail::next_temporary(const Path& root) {
  std::uint64_t n = COUNTER.fetch_add(1, std::memory_order_relaxed);
  return root / "tmp" / fmt::format("{}-{}", ::getpid(), n);
}

namespace {

// Writes `bytes` to a new temporary file, held locked while it is written;
// answers its name.
Result<Path> write_whole(const LocalStore& store, fs::FileSystem& fs, std::span<const std::uint8_t> bytes) {
  auto temporary = detail::open_temporary(store, fs);
  if (!temporary) return fail(temporary.error());
  KOVRA_TRY(temporary->file->append(bytes));
  KOVRA_TRY(temporary->file->close());
  return std::move(temporary->path);
}

// Gives a finished file its final name by `attempt`; when the folder of
// that name is missing and `make_parent` allows it, makes the folder and
// tries once more, so a first object in a fan-out folder costs nothing
// extra up front.
template <typename Attempt>
Status place(fs::FileSystem& fs, const Path& destination, bool make_parent, Attempt attempt) {
  Status placed = attempt();
  if (placed || !make_parent || !placed.error().is_os(ENOENT)) return placed;
  // Another writer may have made the folder meanwhile; either way, once more.
  if (!fs.stat(destination.parent_path())) KOVRA_TRY(fs.create_dirs(destination.parent_path()));
  return attempt();
}

// The rename onto the final name; a failed rename onto a name that exists
// by now counts as done, since another writer of that name wrote our bytes.
Status rename_into_place(fs::FileSystem& fs, const Path& temporary, const Path& destination, bool make_parent) {
  Status renamed = place(fs, destination, make_parent, [&] { return fs.rename(temporary, destination); });
  if (renamed) return {};
  if (!fs.stat(destination)) return renamed;
  (void)fs.remove_file(temporary);
  return {};
}

// Gives the unnamed file a temporary name, to be renamed onto a name that
// is taken. A run killed part way leaves its temporary files behind, and a
// later process may have the same id: the names they hold are passed over.
Result<Path> link_temporary(const LocalStore& store, fs::UnnamedFile& file) {
  constexpr int kAttempts = 1000;
  Status linked;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Path temporary = detail::next_temporary(store.root);
    linked = file.link(temporary);
    if (linked) return temporary;
    if (!linked.error().is_os(EEXIST)) break;
  }
  return fail(std::move(linked).error());
}

}  // namespace

// Temporary files live in tmp either way. Where the system can make a file
// without a name, the finished file is linked under its final name, which
// locks only the folders involved; a rename from tmp into another folder
// takes the file system's one rename lock, which many writers at once
// queue on. A name already taken is replaced the old way.
Status detail::write_file_atomically(const LocalStore& store, fs::FileSystem& fs, const Path& destination,
                                     std::span<const std::uint8_t> bytes, bool make_parent) {
  auto unnamed = fs.create_unnamed(store.root / "tmp", 0666);
  if (unnamed) {
    // A write that fails leaves nothing behind: the file has no name yet.
    KOVRA_TRY((*unnamed)->append(bytes));
    Status linked = place(fs, destination, make_parent, [&] { return (*unnamed)->link(destination); });
    if (linked) return (*unnamed)->close();
    if (linked.error().is_os(EEXIST)) {
      // Locked before it has a name in tmp, as every temporary file there.
      (void)(*unnamed)->try_lock();
      auto temporary = link_temporary(store, **unnamed);
      if (!temporary) return fail(temporary.error());
      KOVRA_TRY((*unnamed)->close());
      return rename_into_place(fs, *temporary, destination, false);
    }
    if (!linked.error().is_os(EOPNOTSUPP)) return linked;
  } else if (!unnamed.error().is_os(EOPNOTSUPP)) {
    return fail(unnamed.error());
  }
  // A failed write leaves its temporary file behind, for the next prune;
  // only the final name matters.
  auto temporary = write_whole(store, fs, bytes);
  if (!temporary) return fail(temporary.error());
  return rename_into_place(fs, *temporary, destination, make_parent);
}

Status LocalStore::write_atomic(const Path& destination, std::span<const std::uint8_t> bytes) const {
  return detail::write_file_atomically(*this, *fs_, destination, bytes, false);
}

}  // namespace kovra::store
