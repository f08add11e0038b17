// The catalog on its own, with a clock the test hands it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "catalog.hpp"
#include "sqlite.hpp"
#include "support/temp_dir.hpp"

namespace kovra::devserver {
namespace {

// The catalog reads time only through the lambda, so moving `clock` between calls fixes each
// record's time: 1'000 for alice's set and 1'060 for bob's.
TEST(Catalog, StreamHistoryAndEventsAreNewestFirstByTheCatalogsClock) {
  kovra::testing::TempDir dir;
  // Captured by reference below, so `clock += 60` changes what `now()` returns from then on.
  std::int64_t clock = 1'000;
  auto catalog = Catalog::open(dir / "catalog.db", [&clock] { return clock; });
  ASSERT_TRUE(catalog) << catalog.error().message;
  const std::string first(32, 'a'), second(32, 'b');

  // Each record carries the time it is given, taken here from the catalog's own clock.
  auto moved = (*catalog)->set_stream({"G", "nightly", "win", first, "alice", (*catalog)->now()});
  ASSERT_TRUE(moved) << moved.error().message;
  clock += 60;
  moved = (*catalog)->set_stream({"G", "nightly", "win", second, "bob", (*catalog)->now()});
  ASSERT_TRUE(moved) << moved.error().message;
  // `set_stream` answers with the stream as it now stands: the second build, stamped 1'000 + 60 =
  // 1'060.
  EXPECT_EQ(moved->build_id, second);
  EXPECT_EQ(moved->updated_at, 1'060);

  // Both sets are kept in the history, the later one first, so a second set adds a row and does
  // not overwrite the first.
  auto history = (*catalog)->history({"G", "nightly", "win", 20});
  ASSERT_TRUE(history) << history.error().message;
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].build_id, second);
  EXPECT_EQ((*history)[0].set_at, 1'060);
  EXPECT_EQ((*history)[1].build_id, first);
  EXPECT_EQ((*history)[1].set_at, 1'000);

  // With no filter and a limit of 10, the two events come back bob first (1'060), then alice
  // (1'000).
  auto events = (*catalog)->events({std::nullopt, 10});
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].who, "bob");
  EXPECT_EQ((*events)[0].at, 1'060);
  EXPECT_EQ((*events)[1].who, "alice");
}

// A data folder of the days when a build had one record whatever its
// platform: its builds stay, flags included, and take a second platform.
TEST(Catalog, AFolderWithOneRecordPerBuildTakesTheBuildOnAnotherPlatform) {
  kovra::testing::TempDir dir;
  const std::string id(32, 'c');
  {
    // The older table is written by hand with plain SQLite, before the catalog ever opens the
    // file; its `id` is UNIQUE on its own, so it allows one row per build id.
    auto db = sqlite::Database::open(dir / "catalog.db");
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec(
        "CREATE TABLE builds (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, game TEXT NOT NULL, "
        "platform TEXT NOT NULL, version TEXT, rev TEXT, config TEXT, size INTEGER NOT NULL, files INTEGER NOT NULL, "
        "chunks INTEGER NOT NULL, uploaded_by TEXT NOT NULL, created_at INTEGER NOT NULL, broken INTEGER NOT NULL "
        "DEFAULT 0, pinned INTEGER NOT NULL DEFAULT 0, note TEXT)"));
    // The row is pinned and carries a note, so the test can check that both flags survive when the
    // catalog takes over the file.
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO builds (id, game, platform, version, size, files, chunks, uploaded_by, created_at, pinned, note) "
        "VALUES ('{}', 'G', 'win', '1', 10, 1, 1, 'alice', 500, 1, 'keep')",
        id)));
  }
  // Opening the folder must accept this older table and carry its row over, since the next
  // `add_build` reuses the same id for another platform.
  auto catalog = Catalog::open(dir / "catalog.db", [] { return std::int64_t{1'000}; });
  ASSERT_TRUE(catalog) << catalog.error().message;
  api::BuildInfo linux_build;
  linux_build.id = id;
  linux_build.game = "G";
  linux_build.platform = "linux";
  linux_build.version = "2";
  linux_build.uploaded_by = "bob";
  linux_build.created_at = (*catalog)->now();
  auto added = (*catalog)->add_build(linux_build);
  ASSERT_TRUE(added) << added.error().message;
  // `created` is true: the linux record is new and has not collided with the win row.
  EXPECT_TRUE(added->created);

  auto builds = (*catalog)->builds({});
  ASSERT_TRUE(builds) << builds.error().message;
  // Two records for one id: the linux one, created at 1'000, is listed before the win one from
  // 500.
  ASSERT_EQ(builds->size(), 2u);
  EXPECT_EQ((*builds)[0].platform, "linux");
  EXPECT_EQ((*builds)[1].platform, "win");
  EXPECT_TRUE((*builds)[1].pinned);
  EXPECT_EQ((*builds)[1].note, "keep");
  // Adding the same build and platform again is not an error; it reports `created` as false.
  auto again = (*catalog)->add_build(linux_build);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->created);
}

}  // namespace
}  // namespace kovra::devserver
