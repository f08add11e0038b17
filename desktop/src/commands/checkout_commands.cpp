// destination, open_checkout and delete_checkout: the commands on checkout
// folders. Only a checkout below the current build root is deleted; one of
// an earlier root is still opened where it lies.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/commands.hpp"
#include "dispatch/op.hpp"
#include "kovra/checkout.hpp"
#include "kovra/checkout_folder.hpp"
#include "model/checkout_folders.hpp"
#include "model/prefs.hpp"

namespace kovra_desktop {
namespace {

namespace fs = kovra::fs;

const LocalTarget* find_target(const Session& session, std::string_view path) {
  auto found = std::ranges::find(session.targets, path, &LocalTarget::path);
  return found == session.targets.end() ? nullptr : &*found;
}

// Where the folder rule puts `target` below the current build root, or the
// refusal: the rule's own error, or `outside` when the recorded path is
// elsewhere (a checkout of an earlier build root).
kovra::Result<PlaceBelowRoot> current_place(const std::string& build_root, const LocalTarget& target,
                                            std::string_view outside) {
  auto place = checkout_place_at(build_root, target.game, target.platform, target.name);
  if (!place) return kovra::fail(std::move(place).error());
  if (!same_path(target.path, place->path().native())) return kovra::fail_general(std::string(outside));
  return place;
}

// The checks before a deletion and the removal itself: answers the bytes
// the folder held, 0 when nothing is there any more.
kovra::Result<std::uint64_t> remove_checkout(fs::FileSystem& files, const PlaceBelowRoot& place,
                                             const LocalTarget& target) {
  // Nothing there any more (removed by hand): the record is only forgotten.
  // Any other failure to look is no proof of that.
  if (auto there = files.stat(place.path()); !there) {
    if (fs::is_not_found(there.error())) return 0;
    return kovra::fail(there.error());
  }
  constexpr std::string_view no_marker = "refusing to delete a checkout without its kovra marker";
  // A link in the folder's place is not the folder: it holds no marker.
  fs::Path link;
  auto folder = kovra::open_checkout_below(files, place.root, place.names, &link);
  if (!folder && !link.empty())
    return kovra::fail_general(
        fmt::format("refusing to delete a checkout reached through the symbolic link {}", path_text(link)));
  if (!folder) return kovra::fail_general(std::string(no_marker));
  // A marker that cannot be read is none; one that reads as no marker is invalid.
  auto marker = kovra::read_marker(*folder->folder);
  if (!marker && marker.error().kind == kovra::ErrorKind::os) return kovra::fail_general(std::string(no_marker));
  if (!marker) return kovra::fail_general("refusing to delete a checkout with an invalid kovra marker");
  if (marker->game != target.game || marker->platform != target.platform || marker->name != target.name ||
      marker->build_id != target.build_id)
    return kovra::fail_general("refusing to delete a checkout whose marker does not match");
  auto bytes = kovra::folder_bytes(*folder->folder);
  if (!bytes) return bytes;
  KOVRA_TRY(kovra::remove_checkout(std::move(*folder)));
  return bytes;
}

}  // namespace

Answer destination(AppState& state, AppHandle&, const std::string& platform, const std::string& name) {
  auto session = state.session.lock();
  if (!session) return answer_error(session_poisoned);
  auto place = checkout_path_at((*session)->build_root, (*session)->game, platform, canonical_name(name));
  if (!place) return answer_error(place.error());
  return answer_text(path_text(*place));
}

Answer open_checkout(AppState& state, AppHandle&, const std::string& path) {
  auto session = state.session.lock();
  if (!session) return answer_error(session_poisoned);
  const LocalTarget* target = find_target(**session, path);
  if (!target) return answer_error("unknown managed checkout");
  // Wherever it lies: a checkout of an earlier build root stays where it was fetched.
  auto place = recorded_place((*session)->build_root, target->path);
  if (!place) return answer_error("refusing to open a checkout that is not a folder");
  fs::FileSystem& files = file_system(state.files);
  if (!files.exists(place->path())) return answer_error(fmt::format("no checkout folder at {}", target->path));
  fs::Path link;
  if (!kovra::open_checkout_below(files, place->root, place->names, &link)) {
    if (!link.empty())
      return answer_error(
          fmt::format("refusing to open a checkout reached through the symbolic link {}", path_text(link)));
    return answer_error("refusing to open a checkout that is not a folder");
  }
  if (auto shown = state.folders->show_folder(place->path()); !shown) return answer_error(shown.error());
  return answer_null();
}

// Holds the operation slot throughout, so that no fetch writes into the
// folder while it goes; the session lock only to find the target and to
// forget it, so the quick commands are not kept waiting by a large removal.
Answer delete_checkout(AppState& state, AppHandle&, const std::string& path) {
  auto slot = OpSlot::take(state, "wait for the current fetch to finish before deleting a checkout");
  if (!slot) return answer_error(slot.error());

  auto session = copy_session(state);
  if (!session) return answer_error(session.error());
  const LocalTarget* target = find_target(*session, path);
  if (!target) return answer_error("unknown managed checkout");

  auto place =
      current_place(session->build_root, *target, "refusing to delete a checkout outside the current build root");
  if (!place) return answer_error(place.error());
  auto bytes = remove_checkout(file_system(state.files), *place, *target);
  if (!bytes) return answer_error(bytes.error());

  auto live = state.session.lock();
  if (!live) return answer_error(session_poisoned);
  std::erase_if((*live)->targets, [&](const LocalTarget& t) { return t.path == path; });
  if (auto saved = save_prefs(**live, state.files); !saved) return answer_error(saved.error());
  return answer_number(*bytes);
}

}  // namespace kovra_desktop
