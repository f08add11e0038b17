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

Result<TemporarySweep> sweep_temporaries(fs::FileSystem& fs, const Path& root, bool remove) {
  const Path folder = root / "tmp";
  auto entries = fs.list_dir(folder);
  if (!entries) return fail(entries.error());
  TemporarySweep sweep;
  for (const fs::DirEntry& entry : *entries) {
    if (!is_temporary_name(entry.name)) continue;
    const Path path = folder / entry.name;
    auto info = fs.lstat(path);
    if (!info) {
      if (fs::is_not_found(info.error())) continue;  // moved into place meanwhile
      return fail(info.error());
    }
    if (info->type != fs::FileType::regular) continue;
    // Held for as long as the file is looked at, so that no writer takes
    // the name up meanwhile.
    auto lock = fs.lock_file(path, 0600);
    if (!lock) continue;  // held by a live writer, or no lock to be had here
    auto locked = fs.lstat(path);
    if (!locked || locked->inode != info->inode || locked->device != info->device) {
      // Moved into place meanwhile: the lock made the file it holds.
      if (locked) (void)fs.remove_file(path);
      continue;
    }
    if (remove) {
      Status removed = fs.remove_file(path);
      if (!removed && !fs::is_not_found(removed.error())) return fail(std::move(removed).error());
    }
    ++sweep.files;
    sweep.bytes += info->size;
  }
  return sweep;
}

Result<TemporarySweep> temporaries_held(fs::FileSystem& fs, const Path& root) {
  const Path folder = root / "tmp";
  auto entries = fs.list_dir(folder);
  if (!entries) return fail(entries.error());
  TemporarySweep held;
  for (const fs::DirEntry& entry : *entries) {
    auto info = fs.lstat(folder / entry.name);
    if (!info) {
      if (fs::is_not_found(info.error())) continue;  // moved into place meanwhile
      return fail(info.error());
    }
    if (info->type != fs::FileType::regular) continue;
    ++held.files;
    held.bytes += info->size;
  }
  return held;
}

}  // namespace kovra::store::detail
