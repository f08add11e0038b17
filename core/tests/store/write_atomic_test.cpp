#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "support/faulty_fs.hpp"

namespace kovra::store::testing {
namespace {

using kovra::testing::FaultyFs;
using kovra::testing::FsOp;
using kovra::testing::read_file;
using kovra::testing::random_bytes;
using kovra::testing::write_file;

TEST(WriteAtomic, UsesAFreshTemporaryNameAndLeavesNothingInTmp) {
  TempDir dir;
  FaultyFs faulty;
  LocalStore store = open_store(dir.path(), faulty);
  ASSERT_TRUE(store.write_atomic(dir / "one", as_bytes("1")));
  ASSERT_TRUE(store.write_atomic(dir / "two", as_bytes("2")));
  EXPECT_EQ(read_file(dir / "one"), "1");
  EXPECT_EQ(read_file(dir / "two"), "2");
  EXPECT_TRUE(names_in(dir / "tmp").empty());

  ASSERT_EQ(faulty.opened_for_write().size(), 2u);
  std::string pid = std::to_string(::getpid()) + "-";
  std::vector<std::string> counters;
  for (const Path& temporary : faulty.opened_for_write()) {
    EXPECT_EQ(temporary.parent_path(), dir / "tmp");
    std::string name = temporary.filename().string();
    ASSERT_TRUE(name.starts_with(pid)) << name;
    counters.push_back(name.substr(pid.size()));
    EXPECT_EQ(counters.back().find_first_not_of("0123456789"), std::string::npos) << name;
  }
  EXPECT_NE(counters[0], counters[1]);
}

// Whatever step fails, the final name holds nothing until a write succeeds.
TEST(WriteAtomic, AFailedWriteNeverLeavesAFileUnderItsFinalName) {
  struct Case {
    FsOp op;
    int errno_value;
    bool temporary_left;
  } cases[] = {
      {FsOp::open_write, EACCES, false},
      {FsOp::append, ENOSPC, true},
      {FsOp::close, EIO, true},
      {FsOp::rename, EXDEV, true},
  };
  std::string data(1000, 'd');
  ChunkHash hash = hash_of(data);
  manifest::Manifest m{{{"f", {{hash, 1000}}}}};
  for (const Case& c : cases) {
    TempDir dir;
    FaultyFs faulty;
    LocalStore store = open_store(dir.path(), faulty);

    faulty.fail_nth(c.op, 1, c.errno_value);
    auto put = store.put_chunk(hash, as_bytes(data));
    ASSERT_FALSE(put) << c.errno_value;
    EXPECT_TRUE(put.error().is_os(c.errno_value));
    EXPECT_FALSE(stdfs::exists(store.chunk_path(hash)));
    EXPECT_FALSE(store.has_chunk(hash));
    EXPECT_EQ(names_in(dir / "tmp").size(), c.temporary_left ? 1u : 0u);

    faulty.fail_nth(c.op, 1, c.errno_value);
    EXPECT_FALSE(store.put_manifest(m));
    EXPECT_TRUE(names_in(dir / "manifests").empty());

    auto retry = store.put_chunk(hash, as_bytes(data));
    ASSERT_TRUE(retry && *retry);
    EXPECT_EQ(read_file(store.chunk_path(hash)), data);
    ASSERT_TRUE(store.read_chunk(hash));
  }
}

// Another writer of the same name may land its file first; its bytes are
// the same, so a rename that then fails still counts as done.
TEST(WriteAtomic, AFailedRenameOntoAnExistingDestinationCountsAsDone) {
  struct Case {
    const char* what;
    bool temporary_removal_fails;
  } cases[] = {{"temporary removed", false}, {"removal failure ignored", true}};
  std::string data = "same bytes from both writers";
  ChunkHash hash = hash_of(data);
  for (const Case& c : cases) {
    TempDir dir;
    FaultyFs faulty;
    LocalStore store = open_store(dir.path(), faulty);
    faulty.set_hook([&](FsOp op, const Path&) -> std::optional<Error> {
      if (op == FsOp::rename) write_file(store.chunk_path(hash), data);
      return std::nullopt;
    });
    faulty.fail_nth(FsOp::rename, 1, EPERM);
    if (c.temporary_removal_fails) faulty.fail_nth(FsOp::remove_file, 1, EACCES);

    auto put = store.put_chunk(hash, as_bytes(data));
    ASSERT_TRUE(put) << c.what << ": " << put.error().message;
    EXPECT_TRUE(*put) << c.what;
    EXPECT_EQ(read_file(store.chunk_path(hash)), data) << c.what;
    EXPECT_EQ(names_in(dir / "tmp").size(), c.temporary_removal_fails ? 1u : 0u) << c.what;
  }
}

// Writers share nothing but the store: every object must come out whole
// whether its writer raced others for the same name or not.
TEST(WriteAtomic, ConcurrentWritersLeaveOnlyWholeObjects) {
  TempDir dir;
  LocalStore store = open_store(dir.path());
  constexpr int kThreads = 8, kChunksEach = 40;
  Bytes shared = random_bytes(4096, 99);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, &shared, t] {
      for (int i = 0; i < kChunksEach; ++i) {
        Bytes data = random_bytes(1000 + static_cast<std::size_t>(i), static_cast<std::uint64_t>(t * 1000 + i));
        EXPECT_TRUE(store.put_chunk(ChunkHash::of(data), data));
        EXPECT_TRUE(store.put_chunk(ChunkHash::of(shared), shared));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  auto chunks = store.chunks();
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->size(), static_cast<std::size_t>(kThreads * kChunksEach + 1));
  for (const ChunkInfo& chunk : *chunks) EXPECT_TRUE(store.read_chunk(chunk.hash)) << chunk.hash.fmt();
  EXPECT_TRUE(names_in(dir / "tmp").empty());
}

// The real file system writes through a file without a name; a double of
// it writes the named temporary file. Both make a missing fan-out folder,
// replace a damaged file under the destination's name (a pull repairs a
// manifest that way) and leave nothing in tmp.
TEST(WriteAtomic, EitherWayOfWritingKeepsTheGuarantees) {
  for (const WriteWay& way : kWriteWays) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    FaultyFs faulty;
    LocalStore store = open_store_writing(dir.path(), way, faulty);
    std::string data(5000, 'c');
    ChunkHash hash = hash_of(data);
    ASSERT_FALSE(stdfs::exists(store.chunk_path(hash).parent_path()));
    auto put = store.put_chunk(hash, as_bytes(data));
    ASSERT_TRUE(put && *put) << (put ? "" : put.error().message);
    EXPECT_EQ(read_file(store.chunk_path(hash)), data);

    Path manifest = dir / "manifests" / "damaged";
    write_file(manifest, "damaged bytes");
    ASSERT_TRUE(store.write_atomic(manifest, as_bytes("whole bytes")));
    EXPECT_EQ(read_file(manifest), "whole bytes");
    EXPECT_TRUE(names_in(dir / "tmp").empty());
    EXPECT_EQ(faulty.opened_for_write().size(), way.unnamed ? 0u : 2u);
  }
}

// A run killed part way leaves its temporary files in tmp, and a later
// process may get the same process id: a name of such a file must not stop
// a write that replaces a damaged file, whichever way the store writes.
TEST(WriteAtomic, TemporaryFilesLeftByAnEndedRunOfTheSameProcessIdAreSteppedOver) {
  for (const WriteWay& way : kWriteWays) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    FaultyFs faulty;
    LocalStore named = open_store(dir.path(), faulty);
    ASSERT_TRUE(named.write_atomic(dir / "probe", as_bytes("p")));
    // The name the probe took tells the counter; the next ones are planted.
    const std::string probe = faulty.opened_for_write().back().filename().string();
    const std::string pid = probe.substr(0, probe.find('-') + 1);
    const std::uint64_t counter = std::stoull(probe.substr(pid.size()));
    constexpr std::uint64_t kLeft = 8;
    for (std::uint64_t i = 1; i <= kLeft; ++i) write_file(dir / "tmp" / (pid + std::to_string(counter + i)), "left");

    LocalStore store = way.unnamed ? open_store(dir.path()) : std::move(named);
    Path manifest = dir / "manifests" / "damaged";
    write_file(manifest, "damaged bytes");
    auto written = store.write_atomic(manifest, as_bytes("whole bytes"));
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read_file(manifest), "whole bytes");
  }
}

}  // namespace
}  // namespace kovra::store::testing
