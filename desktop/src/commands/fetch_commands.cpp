// fetch, stage and publish: the three long operations, each run under the
// operation slot with progress events and cancel.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commands/commands.hpp"
#include "dispatch/op.hpp"
#include "kovra/checkout.hpp"
#include "kovra/chunker.hpp"
#include "kovra/commit.hpp"
#include "kovra/format.hpp"
#include "kovra/remote.hpp"
#include "kovra/text.hpp"
#include "kovra/transfer.hpp"
#include "model/checkout_folders.hpp"
#include "model/prefs.hpp"

namespace kovra_desktop {
namespace {

using kovra::Result;
using kovra::chunker::ChunkHash;

Result<ChunkHash> parse_build_id(std::string_view text) {
  auto id = ChunkHash::from_str(text);
  if (!id) return kovra::fail_general(fmt::format("invalid build ID: {}", id.error().message));
  return id;
}

// An optional text trimmed, absent when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view kept = kovra::trim_unicode(*text);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

struct Fetched {
  std::string message;
  std::string build_id;  // canonical: the id's lower-case text
};

Result<Fetched> fetch_body(const AppState& state, const Session& session, const FetchRequest& request,
                           const LocalTarget& record, const PlaceBelowRoot& place, kovra::Progress& progress,
                           PhaseCell& phase) {
  auto id = parse_build_id(request.build_id);
  if (!id) return kovra::fail(std::move(id).error());
  auto store = open_store();
  if (!store) return kovra::fail(std::move(store).error());
  auto remote = session_client(state, session);
  KOVRA_TRY(kovra::remote::pull(*store, remote, *id, progress));
  if (progress.is_cancelled()) return kovra::fail_general("fetch cancelled");
  if (auto cell = phase.lock()) **cell = "install";

  // The id as parsed, not as typed: the marker and the record must carry
  // the form the checkout writer and later fetches compare with.
  kovra::CheckoutMarker marker{session.server, record.game, record.platform, record.name, id->fmt()};
  auto manifest = kovra::replace_checkout_below(*store, *id, place.root, place.relative(), marker, progress);
  if (!manifest) return kovra::fail(std::move(manifest).error());
  std::uint64_t bytes = 0;
  for (const auto& file : manifest->files)
    for (const auto& chunk : file.chunks) bytes += chunk.len;
  return Fetched{fmt::format("Fetched {} files ({}) to {}", manifest->files.size(), kovra::fmt_bytes(bytes), record.path),
                 id->fmt()};
}

}  // namespace

Answer fetch(const Args& args, AppState& state, AppHandle& app) {
  const auto& request = args.record<FetchRequest>(0);
  auto session = copy_session(state);
  if (!session) return answer_error(session.error());
  std::string name = canonical_name(
      request.stream.empty() ? fmt::format("{}{}", kPinnedPrefix, request.build_id) : request.stream);
  auto folder = checkout_path_at(session->build_root, session->game, request.platform, name);
  if (!folder) return answer_error(folder.error());
  LocalTarget record{session->game, request.platform, name, path_text(*folder), request.build_id};
  // The folder rule keeps every checkout strictly below the root; checked
  // again here, so that a fault in the rule cannot send a write elsewhere.
  auto place = place_below_root(session->build_root, record.path);
  if (!place) return answer_error(fmt::format("refusing to write a checkout outside the build root: {}", record.path));

  auto fetched = run_op(state, app, "download", [&](kovra::Progress& progress, PhaseCell& phase) {
    return fetch_body(state, *session, request, record, *place, progress, phase);
  });
  if (!fetched) return answer_error(fetched.error());
  record.build_id = fetched->build_id;

  auto live = state.session.lock();
  if (!live) return answer_error(session_poisoned);
  upsert_target((*live)->targets, std::move(record));
  if (auto saved = save_prefs(**live, state.files); !saved) return answer_error(saved.error());
  return answer_text(fetched->message);
}

Answer stage(const Args& args, AppState& state, AppHandle& app) {
  const std::string& directory = args.text(0);
  auto session = copy_session(state);
  if (!session) return answer_error(session.error());
  if (session->game.empty()) return answer_error("select a game first");
  // The system would take the path only up to the NUL: another folder.
  if (directory.find('\0') != std::string::npos) return answer_error("folder path cannot contain a NUL character");

  auto staged = run_op(state, app, "chunk", [&](kovra::Progress& progress, PhaseCell&) -> Result<Staged> {
    auto store = open_store();
    if (!store) return kovra::fail(std::move(store).error());
    auto summary = kovra::commit_dir(*store, directory, kovra::chunker::FastCdc(), progress);
    if (!summary) return kovra::fail(std::move(summary).error());
    auto plan = kovra::remote::plan_push(*store, session_client(state, *session), summary->id);
    if (!plan) return kovra::fail(std::move(plan).error());
    return Staged{summary->id.fmt(), summary->files, summary->bytes, summary->chunks, *plan};
  });
  if (!staged) return answer_error(staged.error());
  return answer_record(*staged);
}

Answer publish(const Args& args, AppState& state, AppHandle& app) {
  const auto& request = args.record<PublishRequest>(0);
  auto session = copy_session(state);
  if (!session) return answer_error(session.error());
  const std::string platform(kovra::trim_unicode(request.platform));
  if (platform.empty() || session->game.empty()) return answer_error("game and platform are required");

  auto published = run_op(state, app, "upload", [&](kovra::Progress& progress, PhaseCell&) -> Result<std::string> {
    auto id = parse_build_id(request.build_id);
    if (!id) return kovra::fail(std::move(id).error());
    auto store = open_store();
    if (!store) return kovra::fail(std::move(store).error());
    auto remote = session_client(state, *session);
    kovra::api::BuildMeta meta{session->game, platform, trimmed(request.version), trimmed(request.rev),
                               trimmed(request.config)};
    auto pushed = kovra::remote::push(*store, remote, *id, meta, progress);
    if (!pushed) return kovra::fail(std::move(pushed).error());

    auto note = trimmed(request.note);
    if (note || request.pinned) {
      kovra::api::FlagBuild flag{std::nullopt, request.pinned ? std::optional<bool>(true) : std::nullopt, note};
      if (auto flagged = remote.flag_build(*id, flag); !flagged)
        return kovra::fail_general(fmt::format("build uploaded, but flagging it failed: {}", flagged.error().message));
    }
    std::string advanced;
    if (auto stream = trimmed(request.stream)) {
      if (auto moved = remote.set_stream(session->game, *stream, platform, *id); !moved)
        return kovra::fail_general(fmt::format("build uploaded, but advancing {} failed: {}", *stream, moved.error().message));
      advanced = fmt::format(", advanced {}", *stream);
    }
    return fmt::format("Published {} \u2014 uploaded {}{}", std::string_view(request.build_id).substr(0, 10),
                       kovra::fmt_bytes(pushed->bytes), advanced);
  });
  if (!published) return answer_error(published.error());
  return answer_text(*published);
}

}  // namespace kovra_desktop
