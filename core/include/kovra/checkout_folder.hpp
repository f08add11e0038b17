// A checkout already on disk: found below its build root without following
// a link, its marker read, its size measured and the folder removed, each
// through the folder held open, so that a name swapped for a link meanwhile
// cannot lead any of it outside. Every step goes through fs::Folder, by
// names relative to open folders, so no limit on the length of a path
// applies; the tree's depth is bounded by the descriptors the process may
// hold open (one per level).
//
// Threads: CheckoutFolder is a value used by one thread at a time. The
// functions may run on any thread; two of them on one folder at once are
// not supported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kovra/checkout.hpp"
#include "kovra/error.hpp"
#include "kovra/fs.hpp"

namespace kovra {

// A checkout folder held open with the folder it lies in.
struct CheckoutFolder {
  std::unique_ptr<fs::Folder> parent;
  std::unique_ptr<fs::Folder> folder;
  std::string name;  // its name in `parent`
};

// Opens the checkout reached from `root` by `names` (plain_names, else
// "invalid checkout path"), walked as replace_checkout_below walks them.
// The root is opened as its path says, links included; every folder below
// it without following a link. A link among the folders above the checkout
// fails with ELOOP and puts its path in `*link`; the checkout folder itself
// must be a folder and no link (ELOOP or ENOTDIR, `*link` untouched). Other
// errors: the file system's (ENOENT for a missing one).
Result<CheckoutFolder> open_checkout_below(fs::FileSystem& fs, const fs::Path& root,
                                           const std::vector<std::string>& names, fs::Path* link = nullptr);

// The marker of the checkout held open as `checkout`: its regular file
// ".kovra-checkout.json", never read through a link (ELOOP); anything else
// by that name fails with EINVAL, a pipe without holding the read up. A
// failure to read it is the file system's error (ErrorKind::os); a text
// that is no marker fails with the JSON reader's message (ErrorKind::general).
Result<CheckoutMarker> read_marker(fs::Folder& checkout);

// Sum of the lengths of the regular files below `folder`, hidden ones
// included; links, devices, pipes and sockets are not counted and links are
// never followed. The first error of the walk is the answer.
Result<std::uint64_t> folder_bytes(fs::Folder& folder);

// Removes the checkout. It first leaves its name in one step, renamed to
// "{name}.kovra-staging.{16 hex digits}" beside it, so that a removal cut
// short (by a failure or by the process ending) leaves no part of it under
// its name; what is left there is removed by the next checkout of that
// target. Then everything inside goes, its marker last, and the folder
// itself. A link inside is removed as a link, and so is an entry swapped
// for a link while the removal runs. When its name no longer holds it, or
// the rename fails, the folder is emptied through the open one where it
// is; a link or a file put in its place is left there (ENOTDIR).
Status remove_checkout(CheckoutFolder checkout);

}  // namespace kovra
