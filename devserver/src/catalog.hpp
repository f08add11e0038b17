// The server's catalog in one SQLite file: games, builds with their flags,
// streams with their descriptions and history, and the event feed. Lists
// come newest first where they have a time.
//
// Threads: the queries and records are plain values. One Catalog is shared
// by every worker: each public method holds the catalog's mutex for its
// whole run, so a method's statements see no other's in between (the
// *_locked helpers expect it held). now() takes no lock: a Clock handed in
// must be callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/api.hpp"
#include "kovra/error.hpp"
#include "sqlite.hpp"

namespace kovra::devserver {

struct BuildQuery {
  std::optional<std::string> game;
  std::optional<std::string> platform;
  std::optional<std::string> version;
  std::optional<std::uint64_t> limit;
};

struct HistoryQuery {
  std::string game;
  std::string name;
  std::string platform;
  std::optional<std::uint64_t> limit;
};

struct EventQuery {
  std::optional<std::string> game;
  std::optional<std::uint64_t> limit;
};

struct StreamMove {
  std::string game;
  std::string name;
  std::string platform;
  std::string build_id;
  std::string who;
  std::int64_t at = 0;
};

struct AddedBuild {
  // As recorded: the earlier record when there was one, of this platform or,
  // for a build recorded for another game, that game's first.
  api::BuildInfo build;
  bool created = false;
};

// Seconds since the Unix epoch; the system clock unless a test hands one.
using Clock = std::function<std::int64_t()>;

class Catalog {
 public:
  static Result<std::unique_ptr<Catalog>> open(const std::filesystem::path& file, Clock clock = {});

  // The time that new builds and stream moves are recorded with.
  std::int64_t now() const { return clock_(); }

  Status add_game(std::string_view name);
  Result<std::vector<std::string>> games();

  // Records a build of one platform with its game and a "push" event: one
  // record per build id and platform, the same id on another platform
  // beside it. A build already recorded for this platform, or for another
  // game, keeps its record (flags included) and adds no event.
  Result<AddedBuild> add_build(const api::BuildInfo& build);
  // The build's first record (of the platform it was first recorded for).
  Result<std::optional<api::BuildInfo>> build(std::string_view id);
  Result<std::vector<api::BuildInfo>> builds(const BuildQuery& query);
  Result<std::uint64_t> build_count();
  // Absent flags stay as they are; none when there is no such build.
  Result<std::optional<api::BuildInfo>> flag_build(std::string_view id, const api::FlagBuild& flags);

  // Points the stream at the build, adds a history entry and a "stream"
  // event. The build is not looked up here.
  Result<api::StreamInfo> set_stream(const StreamMove& move);
  // Sets the description of the stream on every platform; an empty answer
  // means that the game has no stream of that name.
  Result<std::vector<api::StreamInfo>> describe_stream(std::string_view game, std::string_view name,
                                                       std::string_view description);
  Result<std::vector<api::StreamInfo>> streams(const std::optional<std::string>& game);
  Result<std::vector<api::StreamHistoryInfo>> history(const HistoryQuery& query);
  Result<std::vector<api::EventInfo>> events(const EventQuery& query);

 private:
  Catalog(sqlite::Database db, Clock clock) : clock_(std::move(clock)), db_(std::move(db)) {}

  Result<std::optional<api::BuildInfo>> build_locked(std::string_view id);
  Result<std::optional<api::BuildInfo>> build_on_platform_locked(std::string_view id, std::string_view platform);
  Result<std::vector<api::StreamInfo>> streams_locked(const std::optional<std::string>& game,
                                                      const std::optional<std::string>& name);
  Status add_event_locked(const api::EventInfo& event);

  Clock clock_;
  std::mutex mutex_;
  sqlite::Database db_;
};

}  // namespace kovra::devserver
