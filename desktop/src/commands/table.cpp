// The page's commands, in table order, those that run at once first. A
// command is its entry here and its body in its group's file; the bodies
// are declared here, nowhere else.
#include <algorithm>

#include "commands/commands.hpp"

namespace kovra_desktop {

CommandBody session_info, set_game, set_build_root;           // session_commands.cpp
CommandBody cancel_op;                                        // op_commands.cpp
CommandBody login, resume, logout, p4_login;                  // signin_commands.cpp
CommandBody destination, open_checkout, delete_checkout;      // checkout_commands.cpp
CommandBody fetch;                                            // fetch_commands.cpp
CommandBody stage, publish;                                   // publish_commands.cpp
CommandBody list_games, refresh, describe_stream, preflight;  // server_commands.cpp
CommandBody storage, clear_cache;                             // storage_commands.cpp

namespace {

constexpr CommandEntry table[] = {
    {"session_info", Runs::dispatcher, {}, session_info},
    {"set_game", Runs::dispatcher, {{"game", Arg::text}}, set_game},
    {"set_build_root", Runs::dispatcher, {{"buildRoot", Arg::text}}, set_build_root},
    {"cancel_op", Runs::dispatcher, {}, cancel_op},
    {"logout", Runs::dispatcher, {}, logout},
    {"destination", Runs::dispatcher, {{"platform", Arg::text}, {"name", Arg::text}}, destination},
    {"open_checkout", Runs::dispatcher, {{"path", Arg::text}}, open_checkout},
    {"fetch", Runs::task, {{"request", Arg::fetch_request}}, fetch},
    {"stage", Runs::task, {{"directory", Arg::text}}, stage},
    {"publish", Runs::task, {{"request", Arg::publish_request}}, publish},
    {"login", Runs::task, {{"request", Arg::login_request}}, login},
    {"resume", Runs::task, {}, resume},
    {"p4_login", Runs::task, {{"request", Arg::p4_login_request}}, p4_login},
    {"list_games", Runs::task, {}, list_games},
    {"refresh", Runs::task, {}, refresh},
    {"describe_stream", Runs::task, {{"name", Arg::text}, {"description", Arg::text}}, describe_stream},
    {"preflight", Runs::task, {{"buildId", Arg::text}}, preflight},
    {"delete_checkout", Runs::task, {{"path", Arg::text}}, delete_checkout},
    {"storage", Runs::task, {}, storage},
    {"clear_cache", Runs::task, {}, clear_cache},
};

}  // namespace

std::span<const CommandEntry> command_table() { return table; }

const CommandEntry* find_command(std::string_view name) {
  auto found = std::ranges::find(table, name, &CommandEntry::name);
  return found == std::end(table) ? nullptr : &*found;
}

}  // namespace kovra_desktop
