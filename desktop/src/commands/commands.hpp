// The command bodies, one group per file (session_commands.cpp,
// fetch_commands.cpp, ...), and the table that names them (table.cpp).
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

// ---- command bodies

// session_commands.cpp
Answer session_info(const Args&, AppState&, AppHandle&);
Answer set_game(const Args&, AppState&, AppHandle&);
Answer set_build_root(const Args&, AppState&, AppHandle&);
// op_commands.cpp
Answer cancel_op(const Args&, AppState&, AppHandle&);
// signin_commands.cpp
Answer logout(const Args&, AppState&, AppHandle&);
Answer login(const Args&, AppState&, AppHandle&);
Answer resume(const Args&, AppState&, AppHandle&);
Answer p4_login(const Args&, AppState&, AppHandle&);
// checkout_commands.cpp
Answer destination(const Args&, AppState&, AppHandle&);
Answer open_checkout(const Args&, AppState&, AppHandle&);
Answer delete_checkout(const Args&, AppState&, AppHandle&);
// fetch_commands.cpp
Answer fetch(const Args&, AppState&, AppHandle&);
// publish_commands.cpp
Answer stage(const Args&, AppState&, AppHandle&);
Answer publish(const Args&, AppState&, AppHandle&);
// server_commands.cpp
Answer list_games(const Args&, AppState&, AppHandle&);
Answer refresh(const Args&, AppState&, AppHandle&);
Answer describe_stream(const Args&, AppState&, AppHandle&);
Answer preflight(const Args&, AppState&, AppHandle&);
// storage_commands.cpp
Answer storage(const Args&, AppState&, AppHandle&);
Answer clear_cache(const Args&, AppState&, AppHandle&);

}  // namespace kovra_desktop
