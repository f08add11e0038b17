// Temporary files in tmp where the file system makes no unnamed files
// (exFAT, NTFS, network folders): what a killed run left goes with the next
// real prune and counts in the usage meanwhile, while a live writer's file,
// which it holds locked, stays.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "fixture.hpp"
#include "support/faulty_fs.hpp"

namespace kovra::store::testing {
namespace {

using kovra::testing::FaultyFs;
using kovra::testing::FsOp;
using kovra::testing::read_file;
using kovra::testing::write_file;

TEST(StoreTemporaries, APruneRemovesWhatEndedRunsLeftAndKeepsWhatALiveWriterHolds) {
  TempDir dir;
  FaultyFs faulty;  // makes no unnamed files, as exFAT
  LocalStore store = open_store(dir.path(), faulty);
  const std::string chunk = "a chunk on its way";
  ChunkStream stream(store, hash_of(chunk));
  stream.append(as_bytes(std::string_view(chunk).substr(0, 7)));
  const std::set<std::string> writing = names_in(dir / "tmp");
  ASSERT_EQ(writing.size(), 1u);

  write_file(dir / "tmp/4242-7", "left by a killed run");  // 20 bytes
  write_file(dir / "tmp/9-0", "");
  write_file(dir / "tmp/notes.txt", "not the store's");  // 15 bytes
  stdfs::create_directories(dir / "tmp/77-1");
  std::set<std::string> kept = writing;
  kept.insert({"notes.txt", "77-1"});

  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "prune");
    auto usage = store.usage();
    ASSERT_TRUE(usage) << usage.error().message;
    EXPECT_EQ(usage->temporaries, 4u);
    EXPECT_EQ(usage->temporary_bytes, 7u + 20u + 15u);
    auto report = store.prune(0, dry_run);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->temporaries_removed, 2u);
    EXPECT_EQ(report->temporary_bytes_freed, 20u);
  }
  EXPECT_EQ(names_in(dir / "tmp"), kept);
  EXPECT_EQ(store.usage()->temporaries, 2u);

  stream.append(as_bytes(std::string_view(chunk).substr(7)));
  EXPECT_EQ(stream.finish(), true);
  EXPECT_EQ(read_file(store.chunk_path(hash_of(chunk))), chunk);
}

// A prune may lock and remove a writer's new file before the writer takes
// its lock; the writer then passes over that name and writes under the next.
TEST(StoreTemporaries, AWriterWhoseNewFileASweepTookWritesUnderTheNextName) {
  struct Case {
    const char* name;
    bool removed;  // else only locked by another open
  } cases[] = {{"removed before the lock", true}, {"locked by another open", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultyFs faulty;
    LocalStore store = open_store(dir.path(), faulty);
    std::optional<Path> taken;
    faulty.set_hook([&](FsOp op, const Path& path) -> std::optional<Error> {
      if (op != FsOp::lock || path.parent_path() != dir / "tmp" || taken) return std::nullopt;
      taken = path;
      if (!c.removed) return Error::os(EWOULDBLOCK);
      stdfs::remove(path);
      return std::nullopt;
    });
    ASSERT_TRUE(store.write_atomic(dir / "out", as_bytes("bytes")));
    ASSERT_TRUE(taken);
    EXPECT_EQ(read_file(dir / "out"), "bytes");
    EXPECT_EQ(faulty.opened_for_write().size(), 2u);
    EXPECT_NE(faulty.opened_for_write().back(), *taken);
  }
}

}  // namespace
}  // namespace kovra::store::testing
