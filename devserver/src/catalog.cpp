/*
 * Stores the catalog in one SQLite database and implements the Catalog methods over it. open()
 * moves an older builds table to the per-platform form when needed, then runs the schema script.
 * Every public method takes mutex_ and prepares its statements on db_. Methods that write more
 * than one row run through in_transaction, so a build, its game and its push event, or a stream
 * move with its history and event, commit together or not at all. The *_locked helpers share the
 * caller's lock and transaction, and rows are turned into api values by read_build and
 * read_stream, whose column indices follow kBuildColumns and kStreamSelect.
 */
#include "catalog.hpp"

#include <ctime>

#include <fmt/format.h>

namespace kovra::devserver {
namespace {

// The builds table's columns, one record per build and platform: the
// schema and the move of an older data folder's builds both make it.
constexpr std::string_view kBuildsTable = R"((
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL,
  game TEXT NOT NULL,
  platform TEXT NOT NULL,
  version TEXT,
  rev TEXT,
  config TEXT,
  size INTEGER NOT NULL,
  files INTEGER NOT NULL,
  chunks INTEGER NOT NULL,
  uploaded_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  broken INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  note TEXT,
  UNIQUE (id, platform)))";

// Run on every open. CREATE ... IF NOT EXISTS leaves existing tables and their rows untouched, so
// a database that already exists is only checked. The {builds} placeholder is filled by
// with_builds_table, which is why the script holds no other braces.
constexpr std::string_view kSchema = R"(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS games (name TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS builds {builds};
CREATE INDEX IF NOT EXISTS builds_newest ON builds (created_at, seq);
CREATE TABLE IF NOT EXISTS streams (
  game TEXT NOT NULL,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  build_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (game, name, platform));
CREATE TABLE IF NOT EXISTS stream_descriptions (
  game TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  PRIMARY KEY (game, name));
CREATE TABLE IF NOT EXISTS stream_history (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  game TEXT NOT NULL,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  build_id TEXT NOT NULL,
  set_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS history_of_stream ON stream_history (game, name, platform, set_at);
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  who TEXT NOT NULL,
  action TEXT NOT NULL,
  game TEXT,
  detail TEXT NOT NULL);
)";

// Runtime format string with one named argument: each {builds} in the script becomes
// kBuildsTable's column list.
std::string with_builds_table(std::string_view script) {
  return fmt::format(fmt::runtime(script), fmt::arg("builds", kBuildsTable));
}

// The order here fixes read_build's column indices and add_build's placeholders ?1 to ?14; all
// three must change together.
constexpr std::string_view kBuildColumns =
    "id, game, platform, version, rev, config, size, files, chunks, uploaded_by, created_at, broken, pinned, note";

// The LEFT JOIN keeps streams that have no description, whose description reads as null. The
// trailing space lets callers append a WHERE clause directly.
constexpr std::string_view kStreamSelect =
    "SELECT s.game, s.name, s.platform, s.build_id, s.updated_at, d.description FROM streams s "
    "LEFT JOIN stream_descriptions d ON d.game = s.game AND d.name = s.name ";

// SQLite counts in signed 64 bits; -1 is "no limit".
std::int64_t sql_limit(const std::optional<std::uint64_t>& limit) {
  if (!limit) return -1;
  // Limits above the signed range are clamped rather than wrapped: 2^64-1 becomes INT64_MAX, where
  // a plain cast would give -1 and so no limit.
  return *limit > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*limit);
}

// Counts above the signed range are stored by their bits and read back alike.
std::int64_t sql_u64(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Columns are read by position in kBuildColumns order. size, files and chunks are cast back to
// unsigned, undoing sql_u64.
api::BuildInfo read_build(const sqlite::Statement& row) {
  api::BuildInfo build;
  build.id = row.text(0);
  build.game = row.text(1);
  build.platform = row.text(2);
  build.version = row.optional_text(3);
  build.rev = row.optional_text(4);
  build.config = row.optional_text(5);
  build.size = static_cast<std::uint64_t>(row.integer(6));
  build.files = static_cast<std::uint64_t>(row.integer(7));
  build.chunks = static_cast<std::uint64_t>(row.integer(8));
  build.uploaded_by = row.text(9);
  build.created_at = row.integer(10);
  build.broken = row.integer(11) != 0;
  build.pinned = row.integer(12) != 0;
  build.note = row.optional_text(13);
  return build;
}

// A data folder written before a build could have one record per platform
// holds `id` UNIQUE on its own: its builds move to a table of today's form.
constexpr std::string_view kBuildsOnePerPlatform = R"(
CREATE TABLE builds_per_platform {builds};
INSERT INTO builds_per_platform SELECT seq, id, game, platform, version, rev, config, size, files, chunks,
  uploaded_by, created_at, broken, pinned, note FROM builds;
DROP TABLE builds;
ALTER TABLE builds_per_platform RENAME TO builds;
)";

// Tells an older builds table apart by the CREATE statement SQLite keeps for it. A new file has no
// builds table, so step finds no row and the answer is false.
Result<bool> builds_keyed_by_id_alone(sqlite::Database& db) {
  auto select = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'builds'");
  if (!select) return fail(select.error());
  auto row = select->step();
  if (!row) return fail(row.error());
  // The && is required: text(0) is read only when a row was found.
  return *row && select->text(0).find("id TEXT NOT NULL UNIQUE") != std::string::npos;
}

api::StreamInfo read_stream(const sqlite::Statement& row) {
  return api::StreamInfo{row.text(0), row.text(1), row.text(2), row.text(3), row.integer(4), row.optional_text(5)};
}

// Steps until the statement has no more rows; the first step error discards the rows read so far.
template <typename T, typename ReadRow>
Result<std::vector<T>> collect(sqlite::Statement& statement, ReadRow read_row) {
  std::vector<T> rows;
  for (;;) {
    auto row = statement.step();
    if (!row) return fail(row.error());
    if (!*row) return rows;
    rows.push_back(read_row(statement));
  }
}

// Runs `body` inside one transaction: committed when it succeeds, rolled
// back when it fails.
template <typename Body>
auto in_transaction(sqlite::Database& db, Body body) -> decltype(body()) {
  // IMMEDIATE takes the write lock at BEGIN, so the body cannot fail later for want of that lock.
  KOVRA_TRY(db.exec("BEGIN IMMEDIATE"));
  auto result = body();
  if (!result) {
    (void)db.exec("ROLLBACK");
    return result;
  }
  // A failed COMMIT can leave the transaction open, so it is rolled back before the error is
  // returned.
  if (auto committed = db.exec("COMMIT"); !committed) {
    (void)db.exec("ROLLBACK");
    return fail(committed.error());
  }
  return result;
}

// For example "pushed b7 for win64 (version 1.2)", or "pushed b7 for win64" when the build has no
// version.
std::string push_detail(const api::BuildInfo& build) {
  if (build.version) return fmt::format("pushed {} for {} (version {})", build.id, build.platform, *build.version);
  return fmt::format("pushed {} for {}", build.id, build.platform);
}

}  // namespace

// The move runs before the schema: the schema's CREATE TABLE IF NOT EXISTS would keep the old
// table and its id-only UNIQUE. Because the move runs in a transaction, a failed copy leaves the
// old table in place.
Result<std::unique_ptr<Catalog>> Catalog::open(const std::filesystem::path& file, Clock clock) {
  auto db = sqlite::Database::open(file);
  if (!db) return fail(db.error());
  auto old_builds = builds_keyed_by_id_alone(*db);
  if (!old_builds) return fail(old_builds.error());
  if (*old_builds)
    KOVRA_TRY(in_transaction(*db, [&]() -> Status { return db->exec(with_builds_table(kBuildsOnePerPlatform)); }));
  KOVRA_TRY(db->exec(with_builds_table(kSchema)));
  // Without a Clock, now() reads the system time in whole seconds.
  if (!clock) clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  return std::unique_ptr<Catalog>(new Catalog(std::move(*db), std::move(clock)));
}

// INSERT OR IGNORE makes adding an existing game a success that changes nothing.
Status Catalog::add_game(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto insert = db_.prepare("INSERT OR IGNORE INTO games (name) VALUES (?1)");
  if (!insert) return fail(insert.error());
  return insert->bind(1, name).run();
}

Result<std::vector<std::string>> Catalog::games() {
  std::lock_guard lock(mutex_);
  auto select = db_.prepare("SELECT name FROM games ORDER BY name");
  if (!select) return fail(select.error());
  return collect<std::string>(*select, [](const sqlite::Statement& row) { return row.text(0); });
}

// The look-ups and the insert share one transaction under the mutex, so two pushes of the same id
// and platform cannot both insert. When a record already exists it is returned as stored, with
// created false.
Result<AddedBuild> Catalog::add_build(const api::BuildInfo& build) {
  std::lock_guard lock(mutex_);
  return in_transaction(db_, [&]() -> Result<AddedBuild> {
    // One game per build id; within it one record per platform.
    auto known = build_locked(build.id);
    if (!known) return fail(known.error());
    // The same id under another game is refused by returning that id's first record, which leaves
    // the caller to compare games.
    if (*known && (*known)->game != build.game) return AddedBuild{**known, false};
    auto on_platform = build_on_platform_locked(build.id, build.platform);
    if (!on_platform) return fail(on_platform.error());
    if (*on_platform) return AddedBuild{**on_platform, false};

    auto insert = db_.prepare(fmt::format(
        "INSERT INTO builds ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)", kBuildColumns));
    if (!insert) return fail(insert.error());
    insert->bind(1, build.id).bind(2, build.game).bind(3, build.platform);
    insert->bind(4, build.version).bind(5, build.rev).bind(6, build.config);
    // Sizes are stored by their bits, so values above INT64_MAX stay negative in the table and
    // come back intact through read_build.
    insert->bind(7, sql_u64(build.size)).bind(8, sql_u64(build.files)).bind(9, sql_u64(build.chunks));
    insert->bind(10, build.uploaded_by).bind(11, build.created_at);
    insert->bind(12, std::int64_t{build.broken}).bind(13, std::int64_t{build.pinned}).bind(14, build.note);
    KOVRA_TRY(insert->run());

    // The game is added as well, so games() also lists games that only ever arrived with a build.
    auto game = db_.prepare("INSERT OR IGNORE INTO games (name) VALUES (?1)");
    if (!game) return fail(game.error());
    KOVRA_TRY(game->bind(1, build.game).run());

    // The event carries the build's own created_at and uploader, not now().
    KOVRA_TRY(
        add_event_locked(api::EventInfo{build.created_at, build.uploaded_by, "push", build.game, push_detail(build)}));
    return AddedBuild{build, true};
  });
}

Result<std::optional<api::BuildInfo>> Catalog::build(std::string_view id) {
  std::lock_guard lock(mutex_);
  return build_locked(id);
}

// The lowest seq is the record inserted first, so the answer is the platform the id was first
// recorded for.
Result<std::optional<api::BuildInfo>> Catalog::build_locked(std::string_view id) {
  auto select = db_.prepare(fmt::format("SELECT {} FROM builds WHERE id = ?1 ORDER BY seq LIMIT 1", kBuildColumns));
  if (!select) return fail(select.error());
  select->bind(1, id);
  auto row = select->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<api::BuildInfo>{};
  return std::optional<api::BuildInfo>{read_build(*select)};
}

// UNIQUE (id, platform) allows at most one matching row, so a single step is enough.
Result<std::optional<api::BuildInfo>> Catalog::build_on_platform_locked(std::string_view id,
                                                                        std::string_view platform) {
  auto select = db_.prepare(fmt::format("SELECT {} FROM builds WHERE id = ?1 AND platform = ?2", kBuildColumns));
  if (!select) return fail(select.error());
  select->bind(1, id).bind(2, platform);
  auto row = select->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<api::BuildInfo>{};
  return std::optional<api::BuildInfo>{read_build(*select)};
}

// A NULL filter matches every row; ?4 is -1 when there is no limit. Ties on created_at are broken
// by seq, so the later insert comes first.
Result<std::vector<api::BuildInfo>> Catalog::builds(const BuildQuery& query) {
  std::lock_guard lock(mutex_);
  auto select =
      db_.prepare(fmt::format("SELECT {} FROM builds WHERE (?1 IS NULL OR game = ?1) AND (?2 IS NULL OR platform = ?2) "
                              "AND (?3 IS NULL OR version = ?3) ORDER BY created_at DESC, seq DESC LIMIT ?4",
                              kBuildColumns));
  if (!select) return fail(select.error());
  select->bind(1, query.game).bind(2, query.platform).bind(3, query.version).bind(4, sql_limit(query.limit));
  return collect<api::BuildInfo>(*select, read_build);
}

Result<std::uint64_t> Catalog::build_count() {
  std::lock_guard lock(mutex_);
  auto select = db_.prepare("SELECT count(*) FROM builds");
  if (!select) return fail(select.error());
  auto row = select->step();
  if (!row) return fail(row.error());
  // count(*) always yields one row, so the row flag is not checked.
  return static_cast<std::uint64_t>(select->integer(0));
}

// The WHERE has no platform, so the flags change on every platform's record of the id. The answer
// is the first record, read back within the same transaction.
Result<std::optional<api::BuildInfo>> Catalog::flag_build(std::string_view id, const api::FlagBuild& flags) {
  std::lock_guard lock(mutex_);
  return in_transaction(db_, [&]() -> Result<std::optional<api::BuildInfo>> {
    auto update = db_.prepare(
        "UPDATE builds SET broken = coalesce(?2, broken), pinned = coalesce(?3, pinned), "
        "note = CASE WHEN ?4 IS NULL THEN note ELSE ?4 END WHERE id = ?1");
    if (!update) return fail(update.error());
    update->bind(1, id);
    if (flags.broken) update->bind(2, std::int64_t{*flags.broken});
    else update->bind_null(2);
    if (flags.pinned) update->bind(3, std::int64_t{*flags.pinned});
    else update->bind_null(3);
    update->bind(4, flags.note);
    KOVRA_TRY(update->run());
    return build_locked(id);
  });
}

// The upsert, the history row, the event and the read-back share one transaction. A history entry
// is added on every call, even when the stream already pointed at that build.
Result<api::StreamInfo> Catalog::set_stream(const StreamMove& move) {
  std::lock_guard lock(mutex_);
  return in_transaction(db_, [&]() -> Result<api::StreamInfo> {
    auto upsert = db_.prepare(
        "INSERT INTO streams (game, name, platform, build_id, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (game, name, platform) DO UPDATE SET build_id = excluded.build_id, updated_at = "
        "excluded.updated_at");
    if (!upsert) return fail(upsert.error());
    upsert->bind(1, move.game).bind(2, move.name).bind(3, move.platform).bind(4, move.build_id).bind(5, move.at);
    KOVRA_TRY(upsert->run());

    auto history =
        db_.prepare("INSERT INTO stream_history (game, name, platform, build_id, set_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!history) return fail(history.error());
    history->bind(1, move.game).bind(2, move.name).bind(3, move.platform).bind(4, move.build_id).bind(5, move.at);
    KOVRA_TRY(history->run());

    KOVRA_TRY(
        add_event_locked(api::EventInfo{move.at, move.who, "stream", move.game,
                                        fmt::format("set {} for {} to {}", move.name, move.platform, move.build_id)}));

    // Read back through kStreamSelect, so the answer includes the stream's description.
    auto select = db_.prepare(std::string(kStreamSelect) + "WHERE s.game = ?1 AND s.name = ?2 AND s.platform = ?3");
    if (!select) return fail(select.error());
    select->bind(1, move.game).bind(2, move.name).bind(3, move.platform);
    auto row = select->step();
    if (!row) return fail(row.error());
    if (!*row) return fail_general("stream vanished while being set");
    return read_stream(*select);
  });
}

// Descriptions are keyed by game and name only, so one row covers the stream on every platform.
Result<std::vector<api::StreamInfo>> Catalog::describe_stream(std::string_view game, std::string_view name,
                                                              std::string_view description) {
  std::lock_guard lock(mutex_);
  return in_transaction(db_, [&]() -> Result<std::vector<api::StreamInfo>> {
    auto existing = streams_locked(std::string(game), std::string(name));
    if (!existing) return fail(existing.error());
    // For an unknown stream the empty list is returned and no description is written, which keeps
    // stream_descriptions free of rows for streams that do not exist.
    if (existing->empty()) return existing;
    auto upsert = db_.prepare(
        "INSERT INTO stream_descriptions (game, name, description) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (game, name) DO UPDATE SET description = excluded.description");
    if (!upsert) return fail(upsert.error());
    KOVRA_TRY(upsert->bind(1, game).bind(2, name).bind(3, description).run());
    // Read again so that the answer shows the new description on every platform.
    return streams_locked(std::string(game), std::string(name));
  });
}

Result<std::vector<api::StreamInfo>> Catalog::streams(const std::optional<std::string>& game) {
  std::lock_guard lock(mutex_);
  return streams_locked(game, std::nullopt);
}

// A null game or name matches all; streams() passes no name, while describe_stream passes both.
Result<std::vector<api::StreamInfo>> Catalog::streams_locked(const std::optional<std::string>& game,
                                                             const std::optional<std::string>& name) {
  auto select = db_.prepare(std::string(kStreamSelect) +
                            "WHERE (?1 IS NULL OR s.game = ?1) AND (?2 IS NULL OR s.name = ?2) "
                            "ORDER BY s.game, s.name, s.platform");
  if (!select) return fail(select.error());
  select->bind(1, game).bind(2, name);
  return collect<api::StreamInfo>(*select, read_stream);
}

// Newest first by set_at, with seq breaking ties so that of two moves in the same second the later
// one leads.
Result<std::vector<api::StreamHistoryInfo>> Catalog::history(const HistoryQuery& query) {
  std::lock_guard lock(mutex_);
  auto select = db_.prepare(
      "SELECT game, name, platform, build_id, set_at FROM stream_history "
      "WHERE game = ?1 AND name = ?2 AND platform = ?3 ORDER BY set_at DESC, seq DESC LIMIT ?4");
  if (!select) return fail(select.error());
  select->bind(1, query.game).bind(2, query.name).bind(3, query.platform).bind(4, sql_limit(query.limit));
  return collect<api::StreamHistoryInfo>(*select, [](const sqlite::Statement& row) {
    return api::StreamHistoryInfo{row.text(0), row.text(1), row.text(2), row.text(3), row.integer(4)};
  });
}

// A null game lists events of every game, including those recorded without a game.
Result<std::vector<api::EventInfo>> Catalog::events(const EventQuery& query) {
  std::lock_guard lock(mutex_);
  auto select = db_.prepare(
      "SELECT at, who, action, game, detail FROM events WHERE (?1 IS NULL OR game = ?1) "
      "ORDER BY at DESC, seq DESC LIMIT ?2");
  if (!select) return fail(select.error());
  select->bind(1, query.game).bind(2, sql_limit(query.limit));
  return collect<api::EventInfo>(*select, [](const sqlite::Statement& row) {
    return api::EventInfo{row.integer(0), row.text(1), row.text(2), row.optional_text(3), row.text(4)};
  });
}

// Only called inside the caller's transaction, so the event commits or rolls back with the change
// it describes.
Status Catalog::add_event_locked(const api::EventInfo& event) {
  auto insert = db_.prepare("INSERT INTO events (at, who, action, game, detail) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return fail(insert.error());
  return insert->bind(1, event.at)
      .bind(2, event.who)
      .bind(3, event.action)
      .bind(4, event.game)
      .bind(5, event.detail)
      .run();
}

}  // namespace kovra::devserver
