#include "staging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "folder_tree.hpp"
#include "kovra/checkout.hpp"
#include "kovra/text.hpp"
#include "parallel.hpp"

namespace kovra {
namespace {

std::string shown(const fs::Path& path) { return utf8_lossy(path.string()); }

bool same_entry(const fs::FileInfo& a, const fs::FileInfo& b) { return a.device == b.device && a.inode == b.inode; }

// Whether `name` in `parent` is still the folder `folder`. Only a name
// that is not there is gone: a failure to look is the answer.
Result<bool> still_names(fs::Folder& parent, std::string_view name, fs::Folder& folder) {
  auto entry = parent.stat(name);
  if (!entry) {
    if (fs::is_not_found(entry.error())) return false;
    return fail(std::move(entry).error());
  }
  auto self = folder.info();
  if (!self) return fail(std::move(self).error());
  return entry->type == fs::FileType::directory && same_entry(*entry, *self);
}

// For the steps that clean up, where a failure to look leaves things be.
bool surely_names(fs::Folder& parent, std::string_view name, fs::Folder& folder) {
  auto still = still_names(parent, name, folder);
  return still && *still;
}

bool same_folder(fs::Folder& a, fs::Folder& b) {
  auto first = a.info();
  auto second = b.info();
  return first && second && same_entry(*first, *second);
}

Error replaced(const fs::Path& target) {
  return Error::general(fmt::format("staging folder for {} was replaced during the checkout", shown(target)));
}

Error running(const fs::Path& target) {
  return Error::general(fmt::format("another checkout into {} is running", shown(target)));
}

Error changed(const fs::Path& target) {
  return Error::general(fmt::format("target {} changed during the checkout", shown(target)));
}

// Whether the staging name still holds this run's folder.
Status staging_stands(fs::Folder& parent, Staging& staging, const fs::Path& target) {
  auto still = still_names(parent, staging.name, *staging.folder);
  if (!still) return fail(std::move(still).error());
  if (!*still) return fail(replaced(target));
  return {};
}

std::string staging_name_of(std::string_view target_name) {
  std::string name(target_name);
  name.append(kStagingSuffix);
  return name;
}

// Whether `entry` is a name aside_name gives for `target_name`.
bool is_aside_name(std::string_view entry, std::string_view target_name) {
  constexpr std::size_t kHexDigits = 16;
  const std::size_t prefix = target_name.size() + kStagingSuffix.size() + 1;
  if (entry.size() != prefix + kHexDigits || !entry.starts_with(target_name)) return false;
  entry.remove_prefix(target_name.size());
  if (!entry.starts_with(kStagingSuffix) || entry[kStagingSuffix.size()] != '.') return false;
  return std::ranges::all_of(entry.substr(kStagingSuffix.size() + 1),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A new folder of its own name, locked before anything can know it, so
// that no other run meets it unlocked. Another run clearing leftovers may
// take it in the moment before the lock: then it is theirs and another
// name is tried.
struct Fresh {
  std::unique_ptr<fs::Folder> folder;
  std::string name;
};

Result<Fresh> make_locked_folder(fs::Folder& parent, std::string_view target_name, const fs::Path& target) {
  constexpr int kAttempts = 8;
  // Why the last attempt gave up, when every one did.
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = aside_name(target_name);
    Status made = parent.make_folder(name);
    if (!made) {
      if (!made.error().is_os(EEXIST)) return fail(std::move(made).error());
      last = std::move(made).error();
      continue;
    }
    auto folder = parent.open_folder(name);
    if (!folder) {
      if (!folder.error().is_os(ENOENT)) {
        (void)parent.remove(name, true);
        return fail(std::move(folder).error());
      }
      last = std::move(folder).error();
      continue;
    }
    // Where the system cannot lock a folder, runs cannot be told apart
    // and the checkout goes on as if it were the only one.
    auto locked = (*folder)->try_lock();
    if (locked && !*locked) {
      last = running(target);
      continue;
    }
    // A run clearing leftovers may have locked and removed it between the
    // open and the lock: the lock then holds a folder that has no name.
    auto still = still_names(parent, name, **folder);
    if (!still) return fail(std::move(still).error());
    if (!*still) {
      last = running(target);
      continue;
    }
    return Fresh{std::move(*folder), std::move(name)};
  }
  return fail(std::move(last));
}

// Empties and removes the folder held as `folder` and named `name`, which
// this run holds locked.
Status remove_held(fs::Folder& parent, const std::string& name, fs::Folder& folder, std::string_view last = {}) {
  KOVRA_TRY(files::remove_contents(folder, last));
  auto still = still_names(parent, name, folder);
  if (!still) return fail(std::move(still).error());
  if (!*still) return {};
  Status removed = parent.remove(name, true);
  if (!removed && removed.error().is_os(ENOENT)) return {};
  return removed;
}

// A folder of a staging name that is not this run's. One whose lock
// another open holds belongs to a run still going (`held` then answers
// true); one that can be locked was left by a run that has ended and is
// removed, held locked meanwhile so that no other run takes it for a
// leftover of its own (where the system cannot lock it, it counts as left
// over).
Status clear_folder(fs::Folder& parent, const std::string& name, bool& held) {
  held = false;
  auto found = parent.open_folder(name);
  if (!found) {
    if (fs::is_not_found(found.error())) return {};
    return fail(found.error());
  }
  auto locked = (*found)->try_lock();
  if (locked && !*locked) {
    held = true;
    return {};
  }
  // Renamed away by its run before the lock was taken: nothing to remove.
  auto still = still_names(parent, name, **found);
  if (!still) return fail(std::move(still).error());
  if (!*still) return {};
  return remove_held(parent, name, **found);
}

// What holds the staging name and is not this run's: a run still going
// fails this one; anything else by the name (a link, a file) is removed as
// itself.
Status clear_staging_name(fs::Folder& parent, const std::string& name, const fs::Path& target) {
  auto entry = parent.stat(name);
  if (!entry) {
    if (entry.error().is_os(ENOENT)) return {};
    return fail(entry.error());
  }
  if (entry->type != fs::FileType::directory) return files::remove_tree(parent, name);
  bool held = false;
  KOVRA_TRY(clear_folder(parent, name, held));
  if (held) return fail(running(target));
  return {};
}

// The folders of aside names left by runs that ended before they renamed
// or removed them; those of live runs stay. Only folders: anything else by
// such a name is not of a checkout's making.
Status clear_aside_folders(fs::Folder& parent, std::string_view target_name) {
  auto entries = parent.list();
  if (!entries) return fail(entries.error());
  for (const fs::DirEntry& entry : *entries) {
    if (!is_aside_name(entry.name, target_name)) continue;
    if (entry.type && *entry.type != fs::FileType::directory) continue;
    bool held = false;
    KOVRA_TRY(clear_folder(parent, entry.name, held));
  }
  return {};
}

// Whether the staging folder holds every file of the build, at its size,
// and the marker: what another program removed from it is never swapped
// in. The files are looked at on the pool, a slice of them per task, each
// slice opening a folder once for the run of its files that lie in it.
Status check_complete(fs::Folder& staging, const manifest::Manifest& manifest, const fs::Path& target) {
  auto lost = [&](std::string_view path) {
    return fail_general(fmt::format("staging folder for {} lost {} during the checkout", shown(target), path));
  };
  constexpr std::size_t kSlice = 256;
  const std::size_t count = manifest.files.size();
  std::vector<std::size_t> slices((count + kSlice - 1) / kSlice);
  std::iota(slices.begin(), slices.end(), std::size_t{0});
  KOVRA_TRY(files::run_each(slices, [&](std::size_t slice) -> Status {
    std::unique_ptr<fs::Folder> held;
    std::string_view held_path;
    for (std::size_t i = slice * kSlice; i < std::min(count, (slice + 1) * kSlice); ++i) {
      const manifest::FileEntry& entry = manifest.files[i];
      std::string_view path = entry.path;
      const std::size_t slash = path.rfind('/');
      fs::Folder* in = &staging;
      std::string_view name = path;
      if (slash != std::string_view::npos) {
        std::string_view folder = path.substr(0, slash);
        if (!held || held_path != folder) {
          auto opened = staging.open_folder(folder);
          if (!opened) {
            if (fs::is_not_found(opened.error())) return lost(entry.path);
            return fail(opened.error());
          }
          held = std::move(*opened);
          held_path = folder;
        }
        in = held.get();
        name = path.substr(slash + 1);
      }
      auto info = in->stat(name);
      if (!info) {
        if (fs::is_not_found(info.error())) return lost(entry.path);
        return fail(info.error());
      }
      if (info->type != fs::FileType::regular || info->size != manifest::file_size(entry)) return lost(entry.path);
    }
    return {};
  }));
  auto marker = staging.stat(kMarkerFileName);
  if (!marker && !fs::is_not_found(marker.error())) return fail(std::move(marker).error());
  if (!marker || marker->type != fs::FileType::regular) return lost(kMarkerFileName);
  return {};
}

// The old checkout, about to leave its name: the name must still hold the
// folder that was checked, which is locked so that no other run takes it
// for a leftover while it goes.
Status hold_old(fs::Folder& parent, const std::string& target_name, const fs::Path& target, fs::Folder& checked) {
  auto still = still_names(parent, target_name, checked);
  if (!still) return fail(std::move(still).error());
  if (!*still) return fail(changed(target));
  auto locked = checked.try_lock();
  if (locked && !*locked) return fail(running(target));
  return {};
}

// Where names cannot be swapped in one step: the old checkout moves aside,
// then the staging folder in. Should the second rename fail, the old one is
// put back. Answers the name the old checkout now has.
Result<std::string> move_aside_then_in(fs::Folder& parent, const std::string& staging_name,
                                       const std::string& target_name, fs::Folder& old, const fs::Path& target) {
  std::string aside = aside_name(target_name);
  KOVRA_TRY(parent.rename_new(target_name, aside));
  auto still = still_names(parent, aside, old);
  if (!still || !*still) {
    // Swapped for something else just before the rename: not ours to move.
    (void)parent.rename_new(aside, target_name);
    if (!still) return fail(std::move(still).error());
    return fail(changed(target));
  }
  if (Status in = parent.rename_new(staging_name, target_name); !in) {
    (void)parent.rename_new(aside, target_name);
    return fail(std::move(in).error());
  }
  return aside;
}

// Swaps the staging folder into the target's place; answers the name the
// old checkout now has, none when there was none.
Result<std::optional<std::string>> swap_names(fs::Folder& parent, Staging& staging, const std::string& target_name,
                                              const fs::Path& target, fs::Folder* old) {
  if (!old) {
    Status in = parent.rename_new(staging.name, target_name);
    if (!in && (in.error().is_os(EEXIST) || in.error().is_os(ENOTEMPTY))) return fail(changed(target));
    if (!in) return fail(std::move(in).error());
    return std::optional<std::string>();
  }
  Status swapped = parent.exchange(staging.name, target_name);
  if (swapped) return std::optional<std::string>(staging.name);
  if (!swapped.error().is_os(EINVAL) && !swapped.error().is_os(EOPNOTSUPP)) return fail(std::move(swapped).error());
  auto aside = move_aside_then_in(parent, staging.name, target_name, *old, target);
  if (!aside) return fail(std::move(aside).error());
  return std::optional<std::string>(std::move(*aside));
}

}  // namespace

std::string aside_name(std::string_view name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{}{}.{:016x}", name, kStagingSuffix, random());
}

Result<Staging> claim_staging(fs::Folder& parent, const std::string& target_name, const fs::Path& target) {
  const std::string staging_name = staging_name_of(target_name);
  KOVRA_TRY(clear_aside_folders(parent, target_name));
  auto fresh = make_locked_folder(parent, target_name, target);
  if (!fresh) return fail(fresh.error());
  constexpr int kAttempts = 3;
  Status named;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    named = parent.rename_new(fresh->name, staging_name);
    if (named) break;
    if (!named.error().is_os(EEXIST) && !named.error().is_os(ENOTEMPTY)) break;
    if (Status cleared = clear_staging_name(parent, staging_name, target); !cleared) {
      named = std::move(cleared);
      break;
    }
  }
  if (!named) {
    if (surely_names(parent, fresh->name, *fresh->folder)) (void)parent.remove(fresh->name, true);
    return fail(std::move(named).error());
  }
  auto folder = parent.open_folder(staging_name);
  if (!folder || !same_folder(**folder, *fresh->folder)) {
    // Only a program that keeps no lock puts something else there.
    if (surely_names(parent, staging_name, *fresh->folder)) (void)parent.remove(staging_name, true);
    return fail(replaced(target));
  }
  return Staging{std::move(fresh->folder), std::move(*folder), staging_name};
}

void discard(fs::Folder& parent, const std::string& name, fs::Folder& folder) {
  (void)files::remove_contents(folder);
  auto entry = parent.stat(name);
  if (!entry) return;
  auto self = folder.info();
  if (entry->type == fs::FileType::directory && self && same_entry(*entry, *self)) {
    (void)parent.remove(name, true);
  } else if (entry->type == fs::FileType::symlink) {
    (void)parent.remove(name, false);
  }
}

Status swap_in(fs::Folder& parent, Staging& staging, const manifest::Manifest& manifest, const std::string& target_name,
               const fs::Path& target, Checked checked, const std::function<void()>& swapped) {
  fs::Folder& ours = *staging.folder;
  auto refuse = [&](Error error) -> Status {
    discard(parent, staging.name, ours);
    return fail(std::move(error));
  };
  if (Status ours_still = staging_stands(parent, staging, target); !ours_still) return refuse(ours_still.error());
  if (Status complete = check_complete(ours, manifest, target); !complete) return refuse(std::move(complete).error());

  std::unique_ptr<fs::Folder> old;
  if (auto standing = parent.stat(target_name)) {
    if (!checked) return refuse(changed(target));
    if (Status held = hold_old(parent, target_name, target, *checked); !held) return refuse(std::move(held).error());
    old = std::move(checked);
  } else if (!standing.error().is_os(ENOENT)) {
    return refuse(std::move(standing).error());
  }
  // Checked once more just before the names change.
  if (Status ours_still = staging_stands(parent, staging, target); !ours_still) return refuse(ours_still.error());
  auto old_name = swap_names(parent, staging, target_name, target, old.get());
  if (!old_name) return refuse(std::move(old_name).error());
  if (auto in = still_names(parent, target_name, ours); !in || !*in) {
    // Swapped between the test and the rename: what now stands at the
    // target is not ours (or cannot be told to be).
    discard(parent, target_name, ours);
    if (!in) return fail(std::move(in).error());
    return fail(replaced(target));
  }
  if (swapped) swapped();
  if (*old_name) (void)remove_held(parent, **old_name, *old, kMarkerFileName);
  return {};
}

Status remove_aside(fs::Folder& parent, const std::string& name, std::unique_ptr<fs::Folder> folder,
                    std::string_view last) {
  // Held locked while it goes, as a run holds what it moves aside.
  (void)folder->try_lock();
  if (surely_names(parent, name, *folder)) {
    std::string aside = aside_name(name);
    if (parent.rename_new(name, aside)) {
      if (surely_names(parent, aside, *folder)) return remove_held(parent, aside, *folder, last);
      // Swapped for something else just before the rename: put it back.
      (void)parent.rename_new(aside, name);
    }
  }
  KOVRA_TRY(files::remove_contents(*folder, last));
  folder.reset();
  Status removed = parent.remove(name, true);
  if (!removed && removed.error().is_os(ENOENT)) return {};
  return removed;
}

}  // namespace kovra
