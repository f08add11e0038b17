// stage and publish: a folder committed to the local store and planned
// against the server, then the build uploaded, flagged and put on a stream.
// Both are long operations under the operation slot.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "commands/commands.hpp"
#include "dispatch/op.hpp"
#include "kovra/chunker.hpp"
#include "kovra/commit.hpp"
#include "kovra/format.hpp"
#include "kovra/remote.hpp"
#include "kovra/text.hpp"
#include "kovra/transfer.hpp"

namespace kovra_desktop {

using kovra::Result;

// Both commands copy the session, require a selected game and then do their long work inside
// run_op under a phase name ("chunk" or "upload") with its progress reporter. Failures inside the
// lambda become kovra errors, and the outer code answers them as the page's error. stage commits a
// folder into the local store with FastCDC chunking and plans its push against the server,
// answering a Staged record of id, counts and plan. publish parses the build id and pushes that
// build with its metadata, then may flag it and move a stream to it, answering a one-line summary.
Answer stage(AppState& state, AppHandle& app, const std::string& directory) {
  auto session = copy_session(state);
  if (!session) return answer_error(session.error());
  if (session->game.empty()) return answer_error("select a game first");
  // The system would take the path only up to the NUL: another folder.
  if (directory.find('\0') != std::string::npos) return answer_error("folder path cannot contain a NUL character");

  auto staged = run_op(state, app, "chunk", [&](kovra::Progress& progress, PhaseCell&) -> Result<Staged> {
    auto store = open_store(state);
    if (!store) return kovra::fail(std::move(store).error());
    auto summary = kovra::commit_dir(*store, directory, kovra::chunker::FastCdc(), progress);
    if (!summary) return kovra::fail(std::move(summary).error());
    // Only plans the push of the id just committed; nothing is uploaded here, and the plan is
    // answered so the page can show it before publishing.
    auto plan = kovra::remote::plan_push(*store, session_client(state, *session), summary->id);
    if (!plan) return kovra::fail(std::move(plan).error());
    // The commit id goes back as text (fmt), which is what publish later parses from
    // request.build_id.
    return Staged{summary->id.fmt(), summary->files, summary->bytes, summary->chunks, *plan};
  });
  if (!staged) return answer_error(staged.error());
  return answer_record(*staged);
}

Answer publish(AppState& state, AppHandle& app, const PublishRequest& given) {
  // Everything below reads the cleaned copy; the request as given is not used again.
  const PublishRequest request = given.cleaned();
  auto session = copy_session(state);
  if (!session) return answer_error(session.error());
  // Trimmed of Unicode white space, so a platform of only spaces counts as empty and is rejected.
  const std::string platform(kovra::trim_unicode(request.platform));
  if (platform.empty() || session->game.empty()) return answer_error("game and platform are required");

  auto published = run_op(state, app, "upload", [&](kovra::Progress& progress, PhaseCell&) -> Result<std::string> {
    // Parsed inside the operation, so a malformed id is reported as the operation's failure.
    auto id = parse_build_id(request.build_id);
    if (!id) return kovra::fail(std::move(id).error());
    auto store = open_store(state);
    if (!store) return kovra::fail(std::move(store).error());
    auto remote = session_client(state, *session);
    kovra::api::BuildMeta meta{session->game, platform, request.version, request.rev, request.config};
    auto pushed = kovra::remote::push(*store, remote, *id, meta, progress);
    if (!pushed) return kovra::fail(std::move(pushed).error());

    // A flag is sent only when there is a note or a pin; pinned false sends no pin field (nullopt)
    // rather than false, and the first field is never set.
    if (request.note || request.pinned) {
      kovra::api::FlagBuild flag{std::nullopt, request.pinned ? std::optional<bool>(true) : std::nullopt, request.note};
      // From here on the build is already on the server, so each failure message says the upload
      // itself succeeded.
      if (auto flagged = remote.flag_build(*id, flag); !flagged)
        return kovra::fail_general(fmt::format("build uploaded, but flagging it failed: {}", flagged.error().message));
    }
    std::string advanced;
    if (const auto& stream = request.stream) {
      if (auto moved = remote.set_stream(session->game, *stream, platform, *id); !moved)
        return kovra::fail_general(
            fmt::format("build uploaded, but advancing {} failed: {}", *stream, moved.error().message));
      advanced = fmt::format(", advanced {}", *stream);
    }
    // Shows at most the first 10 characters of the id as given, e.g. "Published 3fa9c07b1e —
    // uploaded <size>, advanced beta" when stream "beta" was moved.
    return fmt::format("Published {} \u2014 uploaded {}{}", std::string_view(request.build_id).substr(0, 10),
                       kovra::fmt_bytes(pushed->bytes), advanced);
  });
  if (!published) return answer_error(published.error());
  return answer_text(*published);
}

}  // namespace kovra_desktop
