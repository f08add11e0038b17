#include <cerrno>

#include "entries.hpp"

namespace kovra::store::detail {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  std::size_t dash = name.find('-');
  return dash != std::string_view::npos && all_digits(name.substr(0, dash)) && all_digits(name.substr(dash + 1));
}

// A writer takes the lock right after it made the file; a sweep may lock
// and remove the file in between, and the writer, which then finds its
// lock taken or its file without a name, takes the next name instead.
Result<Temporary> open_temporary(const LocalStore& store, fs::FileSystem& fs) {
  constexpr int kAttempts = 100;
  for (int attempt = 1;; ++attempt) {
    Path path = next_temporary(store.root);
    auto file = fs.open_write(path, 0666);
    if (!file) return fail(file.error());
    auto locked = (*file)->try_lock();
    // Where no lock can be kept the file is written unlocked, and sweeps
    // never remove it (they cannot tell it from a leftover either).
    if (!locked || (*locked && fs.lstat(path))) return Temporary{std::move(path), std::move(*file)};
    (void)(*file)->close();
    if (attempt == kAttempts) return fail(Error::os(EWOULDBLOCK));
  }
}

namespace {

// Calls `visit` with each regular file of tmp whose name `wanted` takes,
// and what it was when looked at; a file moved into place meanwhile is
// passed over.
template <typename Wanted, typename Visit>
Status each_regular_file(fs::FileSystem& fs, const Path& folder, Wanted wanted, Visit visit) {
  auto entries = fs.list_dir(folder);
  if (!entries) return fail(entries.error());
  for (const fs::DirEntry& entry : *entries) {
    if (!wanted(entry.name)) continue;
    const Path path = folder / entry.name;
    auto info = fs.lstat(path);
    if (!info) {
      if (fs::is_not_found(info.error())) continue;  // moved into place meanwhile
      return fail(info.error());
    }
    if (info->type != fs::FileType::regular) continue;
    KOVRA_TRY(visit(path, *info));
  }
  return {};
}

}  // namespace

Result<TemporarySweep> sweep_temporaries(fs::FileSystem& fs, const Path& root, bool remove) {
  TemporarySweep sweep;
  KOVRA_TRY(each_regular_file(fs, root / "tmp", is_temporary_name, [&](const Path& path, const fs::FileInfo& info) {
    // Held for as long as the file is looked at, so that no writer takes
    // the name up meanwhile.
    auto lock = fs.lock_file(path, 0600);
    if (!lock) return Status{};  // held by a live writer, or no lock to be had here
    auto locked = fs.lstat(path);
    if (!locked || locked->inode != info.inode || locked->device != info.device) {
      // Moved into place meanwhile: the lock made the file it holds.
      if (locked) (void)fs.remove_file(path);
      return Status{};
    }
    if (remove) {
      Status removed = fs.remove_file(path);
      if (!removed && !fs::is_not_found(removed.error())) return removed;
    }
    ++sweep.files;
    sweep.bytes += info.size;
    return Status{};
  }));
  return sweep;
}

Result<TemporarySweep> temporaries_held(fs::FileSystem& fs, const Path& root) {
  TemporarySweep held;
  auto every_name = [](std::string_view) { return true; };
  KOVRA_TRY(each_regular_file(fs, root / "tmp", every_name, [&](const Path&, const fs::FileInfo& info) {
    ++held.files;
    held.bytes += info.size;
    return Status{};
  }));
  return held;
}

}  // namespace kovra::store::detail
