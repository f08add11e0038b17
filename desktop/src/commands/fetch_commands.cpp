// fetch: the long operation that downloads a build and installs it in its
// checkout folder below the build root, then records the checkout.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commands/commands.hpp"
#include "dispatch/op.hpp"
#include "kovra/checkout.hpp"
#include "kovra/chunker.hpp"
#include "kovra/format.hpp"
#include "kovra/manifest.hpp"
#include "kovra/remote.hpp"
#include "kovra/transfer.hpp"
#include "model/checkout_folders.hpp"
#include "model/prefs.hpp"

namespace kovra_desktop {
namespace {

using kovra::Result;

// Merged into the session as it is now, and saved.
kovra::Status record_checkout(AppState& state, LocalTarget record) {
  auto live = state.session.lock();
  if (!live) return kovra::fail_general(std::string(session_poisoned));
  upsert_target((*live)->targets, std::move(record));
  return save_prefs(**live, state.files);
}

// The build stands in its folder whatever became of its record, so the
// answer says both; the folder's marker keeps the build id for the next run.
std::string unsaved_record(const AppState& state, const std::string& fetched, const kovra::Error& error) {
  auto path = prefs_path(state.files);
  if (!path) return fmt::format("{}, but its record could not be saved: {}", fetched, error.message);
  return fmt::format("{}, but its record could not be saved to {}: {}", fetched, path_text(*path), error.message);
}

struct Fetched {
  std::string message;
  std::string build_id;  // canonical: the id's lower-case text
};

Result<Fetched> fetch_body(AppState& state, const Session& session, const FetchRequest& request,
                           const LocalTarget& record, const PlaceBelowRoot& place, kovra::Progress& progress,
                           PhaseCell& phase, std::optional<kovra::Status>& recorded) {
  auto id = parse_build_id(request.build_id);
  if (!id) return kovra::fail(std::move(id).error());
  auto store = open_store(state);
  if (!store) return kovra::fail(std::move(store).error());
  auto remote = session_client(state, session);
  KOVRA_TRY(kovra::remote::pull(*store, remote, *id, progress));
  if (progress.is_cancelled()) return kovra::fail_general("fetch cancelled");
  if (auto cell = phase.lock()) **cell = "install";

  // The id as parsed, not as typed: the marker and the record must carry
  // the form the checkout writer and later fetches compare with.
  kovra::CheckoutMarker marker{session.server, record.game, record.platform, record.name, id->fmt()};
  LocalTarget installed = record;
  installed.build_id = id->fmt();
  // Recorded as soon as the new build stands in the folder, not once the old
  // one is gone too, which can outlast the run when the window closes.
  auto manifest = kovra::replace_checkout_below(*store, *id, place.root, place.names, marker, progress,
                                                [&] { recorded = record_checkout(state, std::move(installed)); });
  if (!manifest) return kovra::fail(std::move(manifest).error());
  std::uint64_t bytes = kovra::manifest::build_size(*manifest);
  return Fetched{
      fmt::format("Fetched {} files ({}) to {}", manifest->files.size(), kovra::fmt_bytes(bytes), record.path),
      id->fmt()};
}

}  // namespace

Answer fetch(AppState& state, AppHandle& app, const FetchRequest& request) {
  auto session = copy_session(state);
  if (!session) return answer_error(session.error());
  std::string name =
      canonical_name(request.stream.empty() ? fmt::format("{}{}", kPinnedPrefix, request.build_id) : request.stream);
  // The checkout is written by the place's names, which the core checks
  // again, so that a fault in the rule cannot send a write elsewhere.
  auto place = checkout_place_at(session->build_root, session->game, request.platform, name);
  if (!place) return answer_error(place.error());
  LocalTarget record{session->game, request.platform, name, path_text(place->path()), request.build_id};

  std::optional<kovra::Status> recorded;
  auto fetched = run_op(state, app, "download", [&](kovra::Progress& progress, PhaseCell& phase) {
    return fetch_body(state, *session, request, record, *place, progress, phase, recorded);
  });
  if (!fetched) return answer_error(fetched.error());
  if (!recorded) {
    record.build_id = fetched->build_id;
    recorded = record_checkout(state, std::move(record));
  }
  if (!*recorded) return answer_text(unsaved_record(state, fetched->message, recorded->error()));
  return answer_text(fetched->message);
}

}  // namespace kovra_desktop
