// Removing folder trees through open folders: every entry is removed by its
// name inside its open parent and no link is ever followed, so swapping a
// folder for a link part way cannot turn a removal onto anything else.
#pragma once

#include <string>
#include <string_view>

#include "kovra/error.hpp"
#include "kovra/fs.hpp"

namespace kovra::files {

// Removes `name` of `parent` with everything below it; a link is removed
// itself. A name that is not there is fine.
Status remove_tree(fs::Folder& parent, const std::string& name);

// Removes everything inside `folder`, which stays.
Status remove_contents(fs::Folder& folder);

// The same for a checkout folder, whose entry `last` (its marker) goes
// after everything else, so that a removal failing part way leaves a folder
// the next replacement still recognises as its own.
Status remove_checkout_tree(fs::Folder& parent, const std::string& name, std::string_view last);

}  // namespace kovra::files
