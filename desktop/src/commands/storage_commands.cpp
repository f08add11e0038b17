// storage and clear_cache: the disk space the desktop manages.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "dispatch/op.hpp"
#include "kovra/checkout_folder.hpp"
#include "model/checkout_folders.hpp"

namespace kovra_desktop {
namespace {

bool is_folder(kovra::fs::FileSystem& files, const std::string& path) {
  auto info = files.stat(path);
  return info && info->type == kovra::fs::FileType::directory;
}

// The size of the checkout at `path`, wherever it lies (a checkout of an
// earlier build root stays where it was fetched); none when it is not a
// folder of its own: one reached through a symbolic link below the current
// root, or that is a link itself, is not measured.
kovra::Result<std::optional<std::uint64_t>> checkout_bytes(kovra::fs::FileSystem& files, const std::string& build_root,
                                                           const std::string& path) {
  if (!is_folder(files, path)) return std::nullopt;
  auto place = recorded_place(build_root, path);
  if (!place) return std::nullopt;
  // A fetch may swap a new build in and remove the old one while the old
  // one is walked: what vanished under the walk is measured again where the
  // path now leads.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto folder = kovra::open_checkout_below(files, place->root, place->names);
    if (!folder) {
      if (kovra::fs::is_not_found(folder.error())) return std::nullopt;
      return kovra::fail(folder.error());
    }
    auto bytes = kovra::folder_bytes(*folder->folder);
    if (bytes) return *bytes;
    if (attempt == kAttempts || !kovra::fs::is_not_found(bytes.error())) return kovra::fail(std::move(bytes).error());
  }
}

}  // namespace

Answer storage(AppState& state, AppHandle&) {
  auto session = copy_session(state);
  if (!session) return answer_error(session.error());
  const std::vector<LocalTarget>& targets = session->targets;
  const std::string& build_root = session->build_root;
  auto store = open_store(state);
  if (!store) return answer_error(store.error());

  StorageInfo info;
  for (const LocalTarget& target : targets) {
    CheckoutUsage usage{target.game, target.platform, target.name, target.path, target.build_id, 0, false};
    auto bytes = checkout_bytes(file_system(state.files), build_root, target.path);
    if (!bytes) return answer_error(fmt::format("scanning {}: {}", target.path, bytes.error().message));
    if (*bytes) {
      usage.bytes = **bytes;
      usage.exists = true;
    }
    info.checkout_bytes += usage.bytes;
    info.checkouts.push_back(std::move(usage));
  }
  auto cache = store->usage();
  if (!cache) return answer_error(cache.error());
  info.cache = *cache;
  info.cache_path = path_text(store->root);
  return answer_record(info);
}

// Holds the operation slot for the whole prune, so that no fetch, stage or
// publish writes into the store while it is being emptied.
Answer clear_cache(AppState& state, AppHandle&) {
  auto slot = OpSlot::take(state, "wait for the current fetch to finish before clearing the cache");
  if (!slot) return answer_error(slot.error());
  auto store = open_store(state);
  if (!store) return answer_error(store.error());
  auto report = store->prune(0, false);
  if (!report) return answer_error(report.error());
  return Answer(report->serialize());
}

}  // namespace kovra_desktop
