// Writing a chunk that arrives in pieces, and replacing a damaged manifest.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "support/faulty_fs.hpp"

namespace kovra::store::testing {
namespace {

using kovra::testing::FaultyFs;
using kovra::testing::FsOp;
using kovra::testing::read_file;
using kovra::testing::write_file;

// Appends `text` in pieces of `piece` bytes (all at once for 0).
void append_in_pieces(ChunkStream& stream, std::string_view text, std::size_t piece) {
  // Zero becomes the whole text's size, and the max with 1 keeps the step above zero for empty
  // text, where the loop then never runs. For 300000 bytes in pieces of 7, the loop makes 42858
  // appends, the last of one byte.
  if (piece == 0) piece = std::max<std::size_t>(text.size(), 1);
  // substr clamps at the end of the text, so the last piece may be shorter than `piece`.
  for (std::size_t at = 0; at < text.size(); at += piece) stream.append(as_bytes(text.substr(at, piece)));
}

TEST(ChunkStream, StoresTheBytesUnderTheirHashWhateverThePieces) {
  const std::string data(300'000, 'x');
  struct Case {
    std::string text;
    std::size_t piece;
  } cases[] = {{data, 0}, {data, 1000}, {data, 7}, {"short", 1}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text.size() << " bytes in pieces of " << c.piece);
    TempDir dir;
    LocalStore store = open_store(dir.path());
    ChunkStream stream(store, hash_of(c.text));
    append_in_pieces(stream, c.text, c.piece);
    // What a run killed here would leave in tmp for good.
    EXPECT_TRUE(names_in(dir / "tmp").empty());
    // Digest and size are read before finish, so they reflect the appends alone.
    EXPECT_EQ(stream.digest(), hash_of(c.text));
    EXPECT_EQ(stream.size(), c.text.size());
    // True here, where the chunk was not stored before; the already stored case below answers
    // false.
    EXPECT_EQ(stream.finish(), true);
    EXPECT_EQ(read_file(store.chunk_path(hash_of(c.text))), c.text);
    EXPECT_TRUE(names_in(dir / "tmp").empty());
  }
}

// Two writers of one chunk, both begun before either finished: both
// succeed and one whole object stays, whichever way the store writes (the
// second may count it as newly written too).
TEST(ChunkStream, TwoWritersOfOneChunkBothSucceedAndLeaveOneWholeObject) {
  const std::string data(300'000, 'y');
  for (const WriteWay& way : kWriteWays) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    FaultyFs faulty;
    LocalStore store = open_store_writing(dir.path(), way, faulty);
    ChunkStream first(store, hash_of(data));
    ChunkStream second(store, hash_of(data));
    // Both streams take all their bytes before either finishes, so the second finishes after the
    // first's object has landed.
    append_in_pieces(first, data, 1000);
    append_in_pieces(second, data, 1000);
    EXPECT_EQ(first.finish(), true);
    // Only success is checked here, not the boolean it carries.
    auto later = second.finish();
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(read_file(store.chunk_path(hash_of(data))), data);
    EXPECT_TRUE(names_in(dir / "tmp").empty());
  }
}

TEST(ChunkStream, AChunkAlreadyStoredIsOnlyHashed) {
  TempDir dir;
  FaultyFs faulty;
  LocalStore store = open_store(dir.path(), faulty);
  const ChunkHash hash = put_chunk(store, "kept");
  // Opens are counted after put_chunk, so the comparison below sees only what the stream opens.
  const std::size_t writes = faulty.opened_for_write().size();
  ChunkStream stream(store, hash);
  stream.append(as_bytes("kept"));
  EXPECT_EQ(stream.finish(), false);
  EXPECT_EQ(faulty.opened_for_write().size(), writes);
}

TEST(ChunkStream, BytesOfAnotherHashAreRefusedAndLeaveNothing) {
  TempDir dir;
  LocalStore store = open_store(dir.path());
  const ChunkHash claimed = hash_of("claimed");
  {
    ChunkStream stream(store, claimed);
    stream.append(as_bytes("other"));
    auto finished = stream.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "chunk " + claimed.fmt() + " does not match its content (which hashes to " +
                                            hash_of("other").fmt() + ")");
  }
  EXPECT_FALSE(store.has_chunk(claimed));
  EXPECT_TRUE(names_in(dir / "tmp").empty());
}

// The first failure to write is answered at the end; the hash is still whole.
TEST(ChunkStream, AFailedWriteIsAnsweredAtTheEndAndLeavesNothing) {
  const std::string data(10'000, 'w');
  // Each case fails the first call of one step with ENOSPC; FaultyFs makes no unnamed files, so
  // every write takes the named path.
  for (FsOp op : {FsOp::open_write, FsOp::append, FsOp::close, FsOp::rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir dir;
    FaultyFs faulty;
    LocalStore store = open_store(dir.path(), faulty);
    faulty.fail_nth(op, 1, ENOSPC);
    {
      ChunkStream stream(store, hash_of(data));
      append_in_pieces(stream, data, 1000);
      EXPECT_EQ(stream.digest(), hash_of(data));
      auto finished = stream.finish();
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().code, ENOSPC);
    }
    // Checked after the stream's block ends, as in the test of refused bytes.
    EXPECT_FALSE(store.has_chunk(hash_of(data)));
    EXPECT_TRUE(names_in(dir / "tmp").empty());
  }
}

TEST(StoreManifests, ReplaceWritesOverADamagedCopyOnlyWithMatchingBytes) {
  TempDir dir;
  LocalStore store = open_store(dir.path());
  // One file "f" holding one chunk of "c"; its id is the hash of its serialized bytes.
  const manifest::Manifest m{{{"f", {{hash_of("c"), 1}}}}};
  const Bytes bytes = m.to_bytes();
  const ChunkHash id = ChunkHash::of(bytes);
  write_file(store.manifest_path(id), "damaged");

  // Differs only in the file name, so its bytes hash to another id.
  const Bytes other = manifest::Manifest{{{"g", {{hash_of("c"), 1}}}}}.to_bytes();
  auto refused = store.replace_manifest(id, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "manifest " + id.fmt() + " does not match its content (which hashes to " +
                                         ChunkHash::of(other).fmt() + ")");
  // The refused call leaves the damaged copy as it was.
  EXPECT_EQ(read_file(store.manifest_path(id)), "damaged");

  // Matching bytes replace the damaged copy, which then reads back as m.
  ASSERT_TRUE(store.replace_manifest(id, bytes));
  auto read = store.read_manifest(id);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, m);
  EXPECT_TRUE(names_in(dir / "tmp").empty());
}

}  // namespace
}  // namespace kovra::store::testing
