#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/faulty_fs.hpp"

namespace kovra::store::testing {
namespace {

using kovra::testing::FaultyFs;
using kovra::testing::FsOp;
using kovra::testing::write_file;

// Two builds sharing one chunk, plus a chunk no build references:
//   older: a (5 bytes), shared (6)     newer: shared (6), c (7)     orphan (9)
struct TwoBuilds {
  TempDir dir;
  FaultyFs faulty;
  LocalStore store = open_store(dir.path(), faulty);
  ChunkHash older = put_build(store, {{"bin/a", {"aaaaa", "shared"}}});
  ChunkHash newer = put_build(store, {{"bin/a", {"shared"}}, {"bin/c", {"ccccccc"}}});
  ChunkHash orphan = put_chunk(store, "999999999");

  TwoBuilds() {
    set_mtime(store.manifest_path(older), 1'000);
    set_mtime(store.manifest_path(newer), 2'000);
    write_file(dir / "tmp/4242-7", "left by a failed write");
  }
  std::size_t chunk_count() const { return store.chunks()->size(); }
  std::size_t manifest_count() const { return store.manifests()->size(); }
  std::uint64_t manifest_bytes() const {
    return stdfs::file_size(store.manifest_path(older)) + stdfs::file_size(store.manifest_path(newer));
  }
};

TEST(StoreUsage, CountsObjectsManifestsAndTemporaries) {
  {
    TempDir dir;
    LocalStore empty = open_store(dir.path());
    EXPECT_EQ(*empty.usage(), StoreUsage{});
    EXPECT_EQ(*empty.prune(0, false), PruneReport{});
  }
  TwoBuilds s;
  auto usage = s.store.usage();
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_EQ(*usage, (StoreUsage{4, 5 + 6 + 7 + 9, 2, s.manifest_bytes(), 1, 22}));
}

TEST(StorePrune, KeepsTheNewestManifestsAndTheirChunks) {
  struct Case {
    std::uint64_t keep;
    bool dry_run;
    PruneReport report;
    std::size_t manifests_left, chunks_left;
  } cases[] = {
      {0, false, {2, 4, 27, 0, 1, 22}, 0, 0}, {1, false, {1, 2, 5 + 9, 6 + 7, 1, 22}, 1, 2},
      {2, false, {0, 1, 9, 18, 1, 22}, 2, 3}, {5, true, {0, 1, 9, 18, 1, 22}, 2, 4},
      {1, true, {1, 2, 14, 13, 1, 22}, 2, 4}, {0, true, {2, 4, 27, 0, 1, 22}, 2, 4},
  };
  for (const Case& c : cases) {
    TwoBuilds s;
    auto report = s.store.prune(c.keep, c.dry_run);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(*report, c.report) << c.keep << " " << c.dry_run;
    EXPECT_EQ(s.manifest_count(), c.manifests_left) << c.keep << " " << c.dry_run;
    EXPECT_EQ(s.chunk_count(), c.chunks_left) << c.keep << " " << c.dry_run;
    // What an ended run left in tmp goes with a real prune.
    EXPECT_EQ(names_in(s.dir / "tmp"), c.dry_run ? std::set<std::string>{"4242-7"} : std::set<std::string>{});
    if (c.keep == 1 && !c.dry_run) {
      EXPECT_TRUE(s.store.read_manifest(s.newer));
      EXPECT_TRUE(s.store.has_chunk(hash_of("shared")));
      EXPECT_TRUE(s.store.has_chunk(hash_of("ccccccc")));
    }
  }
}

TEST(StorePrune, NewestIsDecidedBySecondsThenNanoseconds) {
  struct Case {
    fs::Timestamp older, newer;
  } cases[] = {
      {{2'000, 999'999'999}, {2'001, 0}},
      {{2'000, 5}, {2'000, 6}},
  };
  for (const Case& c : cases) {
    TwoBuilds s;
    set_mtime(s.store.manifest_path(s.older), c.older.seconds, c.older.nanoseconds);
    set_mtime(s.store.manifest_path(s.newer), c.newer.seconds, c.newer.nanoseconds);
    ASSERT_TRUE(s.store.prune(1, false));
    EXPECT_TRUE(s.store.read_manifest(s.newer)) << c.newer.nanoseconds;
    EXPECT_FALSE(s.store.read_manifest(s.older)) << c.newer.nanoseconds;
  }
}

TEST(StorePrune, AKeptManifestThatCannotBeReadProtectsNothing) {
  TwoBuilds s;
  write_file(s.store.manifest_path(s.newer), "damaged");
  set_mtime(s.store.manifest_path(s.newer), 2'000);
  auto report = s.store.prune(1, false);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(*report, (PruneReport{1, 4, 27, 0, 1, 22}));
  EXPECT_EQ(s.manifest_count(), 1u);
  EXPECT_TRUE(stdfs::exists(s.store.manifest_path(s.newer)));
}

// A kept manifest that fails to read for a passing reason says nothing about
// what it references: the prune stops with that failure and deletes nothing.
TEST(StorePrune, AKeptManifestThatFailsToReadStopsThePrune) {
  for (int errno_value : {EMFILE, EACCES, EIO}) {
    for (bool dry_run : {false, true}) {
      SCOPED_TRACE(::testing::Message() << os_message(errno_value) << (dry_run ? " dry run" : ""));
      TwoBuilds s;
      s.faulty.fail_nth(FsOp::open_read, 1, errno_value);
      auto report = s.store.prune(1, dry_run);
      ASSERT_FALSE(report);
      EXPECT_TRUE(report.error().is_os(errno_value));
      EXPECT_EQ(report.error().message,
                "manifest " + s.newer.fmt() + ": " + fs::os_error(errno_value, s.store.manifest_path(s.newer)).message);
      EXPECT_EQ(s.manifest_count(), 2u);
      EXPECT_EQ(s.chunk_count(), 4u);
    }
  }
}

// Manifests go first, so a failure part way never leaves a kept manifest
// without its chunks; a listing failure deletes nothing at all.
TEST(StorePrune, StopsAtTheFirstFailure) {
  struct Case {
    const char* what;
    FsOp op;
    int nth;
    std::size_t manifests_left, chunks_left;
  } cases[] = {
      {"first manifest deletion", FsOp::remove_file, 1, 2, 4}, {"second manifest deletion", FsOp::remove_file, 2, 1, 4},
      {"first chunk deletion", FsOp::remove_file, 3, 0, 4},    {"second chunk deletion", FsOp::remove_file, 4, 0, 3},
      {"manifest listing", FsOp::list_dir, 1, 2, 4},           {"objects listing", FsOp::list_dir, 2, 2, 4},
  };
  for (const Case& c : cases) {
    TwoBuilds s;
    s.faulty.fail_nth(c.op, c.nth, EACCES);
    auto report = s.store.prune(0, false);
    ASSERT_FALSE(report) << c.what;
    EXPECT_TRUE(report.error().is_os(EACCES)) << c.what;
    EXPECT_EQ(s.manifest_count(), c.manifests_left) << c.what;
    EXPECT_EQ(s.chunk_count(), c.chunks_left) << c.what;
  }
}

// Clearing a large store must not hold a list of it: each fan-out folder is
// swept before the next one is listed, and usage sums the same way.
TEST(StorePrune, SweepsEachFanOutFolderBeforeListingTheNext) {
  TwoBuilds s;
  auto chunks_on_disk = [&] {
    std::size_t count = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(s.dir / "objects")) count += entry.is_regular_file();
    return count;
  };
  std::vector<std::size_t> seen;  // the objects on disk as each fan-out folder is listed
  s.faulty.set_hook([&](FsOp op, const Path& path) -> std::optional<Error> {
    if (op == FsOp::list_dir && path.parent_path() == s.dir / "objects") seen.push_back(chunks_on_disk());
    return std::nullopt;
  });
  auto report = s.store.prune(0, false);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(seen, (std::vector<std::size_t>{4, 3, 2, 1}));
}

// A name in upper case lists under the hash it spells; usage and prune act
// on that very file rather than on the lower-case name.
TEST(StorePrune, HandlesNamesInUpperCase) {
  TwoBuilds s;
  std::uint64_t manifest_bytes = s.manifest_bytes();
  Path manifest = s.store.manifest_path(s.newer);
  Path manifest_upper = manifest.parent_path() / upper(manifest.filename().string());
  stdfs::rename(manifest, manifest_upper);
  Path chunk = s.store.chunk_path(hash_of("ccccccc"));
  Path chunk_upper =
      s.dir / "objects" / upper(chunk.parent_path().filename().string()) / upper(chunk.filename().string());
  stdfs::create_directories(chunk_upper.parent_path());
  stdfs::rename(chunk, chunk_upper);

  auto usage = s.store.usage();
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_EQ(*usage, (StoreUsage{4, 27, 2, manifest_bytes, 1, 22}));

  auto kept = s.store.prune(2, false);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, (PruneReport{0, 1, 9, 18, 1, 22}));
  EXPECT_TRUE(stdfs::exists(chunk_upper));

  auto cleared = s.store.prune(0, false);
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(*cleared, (PruneReport{2, 3, 18, 0}));
  EXPECT_EQ(*s.store.usage(), StoreUsage{});
}

}  // namespace
}  // namespace kovra::store::testing
