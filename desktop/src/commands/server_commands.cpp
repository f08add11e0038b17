// refresh, list_games, describe_stream and preflight: the page's views of
// the build server. Each works on a copy of the session taken at its start,
// with a client of its own, and never looks at the operation slot.
#include "commands/commands.hpp"
#include "kovra/remote.hpp"
#include "kovra/transfer.hpp"
#include "model/target_markers.hpp"

namespace kovra_desktop {
namespace {

using kovra::remote::Remote;

constexpr std::uint32_t history_asked = 20;
constexpr std::uint32_t builds_asked = 250;
constexpr std::uint32_t events_asked = 50;
constexpr std::size_t events_shown = 25;

bool is_shown_event(const kovra::api::EventInfo& event) { return event.action == "stream" || event.action == "push"; }

kovra::Result<Dashboard> dashboard_of(const AppState& state, const Session& session) {
  Remote remote = session_client(state, session);
  Dashboard board;
  auto streams = remote.list_streams(session.game);
  if (!streams) return std::unexpected(std::move(streams).error());
  board.streams = std::move(*streams);

  // One stream's missing history does not hide the others.
  for (const auto& stream : board.streams) {
    auto history = remote.stream_history(stream.game, stream.name, stream.platform, history_asked);
    if (!history) continue;
    board.history.insert(board.history.end(), std::make_move_iterator(history->begin()),
                         std::make_move_iterator(history->end()));
  }

  auto builds = remote.list_builds(kovra::api::BuildFilter{session.game, std::nullopt, std::nullopt, builds_asked});
  if (!builds) return std::unexpected(std::move(builds).error());
  board.builds = std::move(*builds);

  auto events = remote.events(session.game, events_asked);
  if (!events) return std::unexpected(std::move(events).error());
  for (auto& event : *events) {
    if (board.events.size() == events_shown) break;
    if (is_shown_event(event)) board.events.push_back(std::move(event));
  }

  for (const auto& target : session.targets) {
    if (target.game == session.game) board.targets.push_back(target);
  }
  return board;
}

// The records follow their folders: a fetch whose record could not be saved
// left the old build id wherever the record was read back from the file.
// The markers are read outside the session lock (a checkout may lie on a
// slow drive); a record changed meanwhile keeps its change.
void follow_checkout_markers(AppState& state, Session& session) {
  const std::vector<LocalTarget> read = session.targets;
  if (!follow_markers(session.targets, session.build_root, file_system(state.files))) return;
  auto live = state.session.lock();
  if (!live) return;
  for (LocalTarget& target : (*live)->targets) {
    for (std::size_t i = 0; i < read.size(); ++i) {
      if (read[i].path == target.path && read[i].build_id == target.build_id)
        target.build_id = session.targets[i].build_id;
    }
  }
}

}  // namespace

Answer refresh(AppState& state, AppHandle&) {
  auto session = copy_session(state);
  if (!session) return answer_error(session.error());
  follow_checkout_markers(state, *session);
  if (session->game.empty()) return answer_record(Dashboard{});
  auto board = dashboard_of(state, *session);
  if (!board) return answer_error(board.error());
  return answer_record(*board);
}

Answer list_games(AppState& state, AppHandle&) {
  auto session = copy_session(state);
  if (!session) return answer_error(session.error());
  auto games = session_client(state, *session).list_games();
  if (!games) return answer_error(games.error());
  kovra::json::Writer writer(kovra::json::Style::compact);
  writer.begin_array();
  for (const auto& game : *games) writer.string(game);
  writer.end_array();
  return writer.take();
}

Answer describe_stream(AppState& state, AppHandle&, const std::string& name, const std::string& description) {
  auto session = copy_session(state);
  if (!session) return answer_error(session.error());
  auto described = session_client(state, *session).describe_stream(session->game, name, description);
  if (!described) return answer_error(described.error());
  return answer_null();
}

Answer preflight(AppState& state, AppHandle&, const std::string& build_id) {
  auto session = copy_session(state);
  if (!session) return answer_error(session.error());
  auto id = parse_build_id(build_id);
  if (!id) return answer_error(id.error());
  auto store = open_store(state);
  if (!store) return answer_error(store.error());
  auto plan = kovra::remote::plan_pull(*store, session_client(state, *session), *id);
  if (!plan) return answer_error(plan.error());
  return plan->serialize();
}

}  // namespace kovra_desktop
