// The page's commands, in table order, those that run at once first. A
// command is its entry and its body's declaration here and its body in its
// group's file; an argument of a new record type brings that record, with
// its reader, in model/records.hpp. The bodies are declared here, nowhere
// else.
#include <algorithm>
#include <string>

#include "commands/commands.hpp"

namespace kovra_desktop {

// session_commands.cpp
Answer session_info(AppState& state, AppHandle& app);
// Each page command name is bound to its body through command<>, which checks at compile time that
// the body has one key per argument and builds its argument reader. Dispatcher entries run at once
// on the caller's thread, and task entries run on the pool's workers. find_command and
// command_table both read the one constant array below, so adding a command means declaring its
// body here and adding an entry.
Answer set_game(AppState& state, AppHandle& app, const std::string& game);
Answer set_build_root(AppState& state, AppHandle& app, const std::string& build_root);
// op_commands.cpp
Answer cancel_op(AppState& state, AppHandle& app);
// signin_commands.cpp
Answer login(AppState& state, AppHandle& app, const LoginRequest& request);
Answer resume(AppState& state, AppHandle& app);
Answer logout(AppState& state, AppHandle& app);
Answer p4_login(AppState& state, AppHandle& app, const P4LoginRequest& request);
// checkout_commands.cpp
Answer destination(AppState& state, AppHandle& app, const std::string& platform, const std::string& name);
Answer open_checkout(AppState& state, AppHandle& app, const std::string& path);
Answer delete_checkout(AppState& state, AppHandle& app, const std::string& path);
// fetch_commands.cpp
Answer fetch(AppState& state, AppHandle& app, const FetchRequest& request);
// publish_commands.cpp
Answer stage(AppState& state, AppHandle& app, const std::string& directory);
Answer publish(AppState& state, AppHandle& app, const PublishRequest& request);
// server_commands.cpp
Answer list_games(AppState& state, AppHandle& app);
Answer refresh(AppState& state, AppHandle& app);
Answer describe_stream(AppState& state, AppHandle& app, const std::string& name, const std::string& description);
Answer preflight(AppState& state, AppHandle& app, const std::string& build_id);
// storage_commands.cpp
Answer storage(AppState& state, AppHandle& app);
Answer clear_cache(AppState& state, AppHandle& app);

namespace {

// Keys must match the page's spelling, such as "buildRoot" for set_build_root. Only the first
// seven entries run on the dispatcher; every call to the server and every disk walk is a task.
constexpr CommandEntry table[] = {
    command<session_info>("session_info", Runs::dispatcher),
    command<set_game>("set_game", Runs::dispatcher, "game"),
    command<set_build_root>("set_build_root", Runs::dispatcher, "buildRoot"),
    command<cancel_op>("cancel_op", Runs::dispatcher),
    command<logout>("logout", Runs::dispatcher),
    command<destination>("destination", Runs::dispatcher, "platform", "name"),
    command<open_checkout>("open_checkout", Runs::dispatcher, "path"),
    command<fetch>("fetch", Runs::task, "request"),
    command<stage>("stage", Runs::task, "directory"),
    command<publish>("publish", Runs::task, "request"),
    command<login>("login", Runs::task, "request"),
    command<resume>("resume", Runs::task),
    command<p4_login>("p4_login", Runs::task, "request"),
    command<list_games>("list_games", Runs::task),
    command<refresh>("refresh", Runs::task),
    command<describe_stream>("describe_stream", Runs::task, "name", "description"),
    command<preflight>("preflight", Runs::task, "buildId"),
    command<delete_checkout>("delete_checkout", Runs::task, "path"),
    command<storage>("storage", Runs::task),
    command<clear_cache>("clear_cache", Runs::task),
};

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const CommandEntry> command_table() { return table; }

const CommandEntry* find_command(std::string_view name) {
  // A linear scan comparing the name exactly; with duplicate names the first entry would win.
  auto found = std::ranges::find(table, name, &CommandEntry::name);
  return found == std::end(table) ? nullptr : &*found;
}

}  // namespace kovra_desktop
