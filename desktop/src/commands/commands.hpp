// What the command files share: the table's shape and the answers
// (dispatch/command_table.hpp), the state, and the build id as the page
// sends it. A body is declared only beside the table that names it
// (table.cpp) and defined in its group's file, so a new command touches
// those two files, and model/records.hpp when it reads a new record.
//
// Threads: a body runs where its table entry says (command_table.hpp) and
// follows the locking rules of model/state.hpp.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "dispatch/command_table.hpp"
#include "kovra/chunker.hpp"
#include "kovra/error.hpp"
#include "kovra_desktop/host.hpp"
#include "model/state.hpp"

namespace kovra_desktop {

// A build id as the page sends it: "invalid build ID: {}" with the parser's
// reason.
inline kovra::Result<kovra::chunker::ChunkHash> parse_build_id(std::string_view text) {
  auto id = kovra::chunker::ChunkHash::from_str(text);
  if (!id) return kovra::fail_general(fmt::format("invalid build ID: {}", id.error().message));
  return id;
}

}  // namespace kovra_desktop
