// Removing folder trees through open folders: every entry is removed by its
// name inside its open parent and no link is ever followed, so swapping a
// folder for a link part way cannot turn a removal onto anything else. The
// walk holds one open folder per level and never a path, so a tree deeper
// than the longest path the system resolves is removed all the same.
#pragma once

#include <string>
#include <string_view>

#include "kovra/error.hpp"
#include "kovra/fs.hpp"

namespace kovra::files {

// Removes `name` of `parent` with everything below it; a link is removed
// itself. A name that is not there is fine.
Status remove_tree(fs::Folder& parent, const std::string& name);

// Removes everything inside `folder`, which stays. An entry `last` (a
// checkout's marker) goes after everything else, so that a removal failing
// part way leaves a folder still recognised by it. A folder swapped for a
// link or a file after it was listed is removed as what it has become;
// entries that vanish meanwhile are fine.
Status remove_contents(fs::Folder& folder, std::string_view last = {});

// remove_tree for a checkout folder, whose entry `last` goes last as in
// remove_contents.
Status remove_checkout_tree(fs::Folder& parent, const std::string& name, std::string_view last);

}  // namespace kovra::files
