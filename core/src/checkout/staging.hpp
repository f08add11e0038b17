// The staging folder of a checkout and what the swap leaves beside the
// target. A run makes its folder under a name of its own,
// "{target}.kovra-staging.{16 hex digits}", locks it, and only then names
// it "{target}.kovra-staging"; an old checkout leaves the target's name in
// one step, swapped with the staging folder or moved aside under a name of
// the first kind, before anything of it is removed. Every folder of these
// names that a live run uses is locked by it, so one found unlocked was
// left by a run that has ended (killed part way) and is removed by the next
// checkout of that target.
//
// Threads: a Staging belongs to one run. The functions may run on any
// thread; check_complete fans out on the process-wide pool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/error.hpp"
#include "kovra/fs.hpp"
#include "kovra/manifest.hpp"

namespace kovra {

// A run's staging folder: `lock` is it as made, holding the lock for the
// whole run, and `folder` is it opened by the staging name, for the writes
// and their messages.
struct Staging {
  std::unique_ptr<fs::Folder> lock;
  std::unique_ptr<fs::Folder> folder;
  std::string name;
};

// What stood at the target when it was checked: nothing (null), or this
// folder, held open from the check until the swap. Held, it keeps its
// inode number on the file systems that number a folder anew once the
// kernel forgets it (FUSE ones: exFAT, sshfs), so that it can be told from
// a folder put in its place meanwhile.
using Checked = std::unique_ptr<fs::Folder>;

// A name of the staging kind for `name`, not in use a moment ago as far as
// chance goes: "{name}.kovra-staging.{16 lowercase hex digits}".
std::string aside_name(std::string_view name);

// Removes what ended runs left beside `target_name` in `parent` (folders of
// the staging names that no live run holds) and claims the staging folder.
// "another checkout into {} is running" when a live run holds the staging
// name; "staging folder for {} was replaced during the checkout".
Result<Staging> claim_staging(fs::Folder& parent, const std::string& target_name, const fs::Path& target);

// Removes `folder`, the run's own, which `name` of `parent` held: what was
// written is emptied through the open folder wherever it was moved, the
// name goes while it still holds it, and a link put there is removed,
// never followed. Failures are dropped: the next run removes what is left.
void discard(fs::Folder& parent, const std::string& name, fs::Folder& folder);

// Checks that the staging folder holds every file of the build at its size
// and the marker, then swaps it in as `target_name`, which was found as
// `checked`. The old checkout leaves the name in one step and is removed
// after, once `swapped` (when given) has run; a failure to remove it leaves
// it for the next run and is no failure of the checkout. On any failure the
// staging folder is discarded and the target is as it was.
Status swap_in(fs::Folder& parent, Staging& staging, const manifest::Manifest& manifest, const std::string& target_name,
               const fs::Path& target, Checked checked, const std::function<void()>& swapped = {});

// Removes the folder `folder` held open and named `name` in `parent`: it is
// moved aside under aside_name first, so that its name is free at once and
// a removal cut short leaves no part of it there, then emptied, `last`
// going last. Where it cannot be moved (the name no longer holds it, or the
// rename fails) it is emptied where it is; the name is then removed as it
// stands (ENOTDIR for a link or a file put there).
Status remove_aside(fs::Folder& parent, const std::string& name, std::unique_ptr<fs::Folder> folder,
                    std::string_view last);

}  // namespace kovra
