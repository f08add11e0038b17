// The catalog on its own, with a clock the test hands it.
#include <gtest/gtest.h>

#include <cstdint>

#include "catalog.hpp"
#include "support/temp_dir.hpp"

namespace kovra::devserver {
namespace {

TEST(Catalog, StreamHistoryAndEventsAreNewestFirstByTheCatalogsClock) {
  kovra::testing::TempDir dir;
  std::int64_t clock = 1'000;
  auto catalog = Catalog::open(dir / "catalog.db", [&clock] { return clock; });
  ASSERT_TRUE(catalog) << catalog.error().message;
  const std::string first(32, 'a'), second(32, 'b');

  auto moved = (*catalog)->set_stream({"G", "nightly", "win", first, "alice", (*catalog)->now()});
  ASSERT_TRUE(moved) << moved.error().message;
  clock += 60;
  moved = (*catalog)->set_stream({"G", "nightly", "win", second, "bob", (*catalog)->now()});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->build_id, second);
  EXPECT_EQ(moved->updated_at, 1'060);

  auto history = (*catalog)->history({"G", "nightly", "win", 20});
  ASSERT_TRUE(history) << history.error().message;
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].build_id, second);
  EXPECT_EQ((*history)[0].set_at, 1'060);
  EXPECT_EQ((*history)[1].build_id, first);
  EXPECT_EQ((*history)[1].set_at, 1'000);

  auto events = (*catalog)->events({std::nullopt, 10});
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].who, "bob");
  EXPECT_EQ((*events)[0].at, 1'060);
  EXPECT_EQ((*events)[1].who, "alice");
}

}  // namespace
}  // namespace kovra::devserver
