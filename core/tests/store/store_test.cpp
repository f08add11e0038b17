/*
 * Exercises LocalStore on a temporary folder, sometimes through a FaultyFs that makes the nth call
 * of one file-system operation fail. Opening makes the three top folders; chunks are stored under
 * a two-character fan-out folder named from their hash, and manifests directly under their hash,
 * and a second put of either writes nothing. Reads check the bytes against the name's hash and
 * delete an object that does not match, so a later put or fetch replaces it. Listings keep only
 * hash-named entries, upper case included, and fail when any folder or entry cannot be examined.
 * default_root is checked against KOVRA_STORE, HOME and the password database.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "fixture.hpp"
#include "support/env.hpp"
#include "support/faulty_fs.hpp"

namespace kovra::store::testing {
namespace {

using kovra::testing::FaultyFs;
using kovra::testing::FsOp;
using kovra::testing::ScopedEnv;
using kovra::testing::read_file;
using kovra::testing::write_file;

TEST(StoreOpen, CreatesExactlyTheThreeFoldersAndCanOpenAgain) {
  TempDir dir;
  Path root = dir / "nested/store";
  open_store(root);
  const std::set<std::string> layout = {"manifests", "objects", "tmp"};
  EXPECT_EQ(names_in(root), layout);
  // A file left in tmp must still be there after the second open, so opening does not empty tmp.
  write_file(root / "tmp/keep", "x");
  open_store(root);
  EXPECT_EQ(names_in(root), layout);
  EXPECT_EQ(names_in(root / "tmp"), std::set<std::string>{"keep"});
}

TEST(StoreOpen, StopsAtTheFirstFolderThatFails) {
  TempDir dir;
  FaultyFs faulty;
  // The second create_dirs call fails; objects, made by the first, stays, and open makes no third
  // call.
  faulty.fail_nth(FsOp::create_dirs, 2, EACCES);
  auto store = LocalStore::open(dir / "s", faulty);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().is_os(EACCES));
  EXPECT_EQ(faulty.calls(FsOp::create_dirs), 2);
  EXPECT_EQ(names_in(dir / "s"), std::set<std::string>{"objects"});
}

TEST(StoreChunks, PutWritesOnceUnderTheFanOutPath) {
  TempDir dir;
  LocalStore store = open_store(dir.path());
  std::string data = "chunk bytes";
  ChunkHash hash = hash_of(data);
  std::string h = hash.fmt();
  EXPECT_FALSE(store.has_chunk(hash));

  auto first = store.put_chunk(hash, as_bytes(data));
  ASSERT_TRUE(first) << first.error().message;
  // True means this put wrote the file.
  EXPECT_TRUE(*first);
  // The formatted hash is split after two characters: a hash starting "ab12" lands in
  // objects/ab/12….
  EXPECT_EQ(store.chunk_path(hash), dir / "objects" / h.substr(0, 2) / h.substr(2));
  EXPECT_EQ(read_file(store.chunk_path(hash)), data);
  EXPECT_TRUE(store.has_chunk(hash));

  // Presence is all that is tested: the second put leaves the file alone.
  write_file(store.chunk_path(hash), "altered");
  auto second = store.put_chunk(hash, as_bytes(data));
  ASSERT_TRUE(second);
  // False means the object was already present; its contents are not compared, hence "altered"
  // survives.
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(store.chunk_path(hash)), "altered");
}

TEST(StoreChunks, ReadAnswersOnlyBytesThatMatchTheirHash) {
  TempDir dir;
  LocalStore store = open_store(dir.path());
  ChunkHash good = put_chunk(store, "good");
  ChunkHash damaged = put_chunk(store, "damaged");
  // The stored bytes no longer hash to the object's name.
  write_file(store.chunk_path(damaged), "damaged!");
  ChunkHash absent = hash_of("absent");

  auto read = store.read_chunk(good);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(as_text(*read), "good");

  struct Case {
    ChunkHash hash;
    std::string message;
  } cases[] = {
      {absent, "chunk " + absent.fmt() + ": No such file or directory: " + store.chunk_path(absent).string()},
      {damaged, "corrupt chunk object " + store.chunk_path(damaged).string()},
  };
  for (const Case& c : cases) {
    auto result = store.read_chunk(c.hash);
    ASSERT_FALSE(result) << c.message;
    // Both failures carry ErrorKind::general, the missing file included, with the OS text and path
    // inside the message.
    EXPECT_EQ(result.error().kind, ErrorKind::general);
    EXPECT_EQ(result.error().message, c.message);
  }
  // The damaged object is gone, so that a pull fetches it again and a put
  // writes it again.
  EXPECT_FALSE(store.has_chunk(damaged));
  // The put writes again and reports true, because the failed read removed the damaged file.
  auto rewritten = store.put_chunk(damaged, as_bytes(std::string_view("damaged")));
  ASSERT_TRUE(rewritten) << rewritten.error().message;
  EXPECT_TRUE(*rewritten);
  EXPECT_EQ(as_text(*store.read_chunk(damaged)), "damaged");
}

// A chunk read in pieces arrives whole and in order whatever the buffer and
// the bound of the first piece, and is verified only once the last is in.
TEST(StoreChunks, ReadInPiecesHandsOverTheWholeChunkThenVerifies) {
  TempDir dir;
  LocalStore store = open_store(dir.path());
  const std::string text = "pieces of one chunk, read a few bytes at a time";
  ChunkHash hash = put_chunk(store, text);
  // A first of 0 sets no bound; otherwise the first piece is the smallest of first, the buffer
  // size and the chunk length: buffer 7 with first 3 gives 3, with first 9 gives 7, and buffer
  // 4096 with first 4000 gives the whole chunk.
  struct Reading {
    std::size_t buffer;
    std::size_t first;
    std::size_t first_piece;  // the length the first piece must have
  } readings[] = {
      {1, 0, 1},
      {7, 0, 7},
      {7, 3, 3},
      {7, 7, 7},
      {7, 9, 7},
      {text.size(), 0, text.size()},
      {text.size() + 1, 5, 5},
      {4096, 0, text.size()},
      {4096, 4000, text.size()},
  };
  for (const Reading& r : readings) {
    SCOPED_TRACE(::testing::Message() << "buffer " << r.buffer << ", first " << r.first);
    std::vector<std::uint8_t> buffer(r.buffer);
    std::vector<std::string> pieces;
    std::string got;
    auto size = store.read_chunk_pieces(
        hash, buffer,
        [&](std::uint64_t at, std::span<const std::uint8_t> piece) {
          // at is the offset of the piece within the chunk, so it must equal the bytes gathered so
          // far: no gap, overlap or reordering.
          EXPECT_EQ(at, got.size());
          EXPECT_LE(piece.size(), r.buffer);
          got += as_text(piece);
          pieces.emplace_back(as_text(piece));
          // An empty Status lets the read go on to the next piece.
          return Status{};
        },
        r.first);
    ASSERT_TRUE(size) << size.error().message;
    // The result is the total byte count of the chunk.
    EXPECT_EQ(*size, text.size());
    EXPECT_EQ(got, text);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front().size(), r.first_piece);
  }

  std::vector<std::uint8_t> buffer(8);
  auto keep_all = [](std::uint64_t, std::span<const std::uint8_t>) { return Status{}; };
  ChunkHash damaged = put_chunk(store, "damaged");
  // The file now differs from what its name's hash was made from, and is longer than the original.
  write_file(store.chunk_path(damaged), "damaged, and longer");
  ChunkHash absent = hash_of("absent");
  struct Case {
    const char* name;
    ChunkHash hash;
    LocalStore::PieceSink take;
    std::string message;
  } cases[] = {
      {"absent", absent, keep_all,
       "chunk " + absent.fmt() + ": No such file or directory: " + store.chunk_path(absent).string()},
      {"damaged", damaged, keep_all, "corrupt chunk object " + store.chunk_path(damaged).string()},
      {"the taker fails", hash,
       [](std::uint64_t at, std::span<const std::uint8_t>) { return at == 0 ? Status{} : fail_general("disk full"); },
       "disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = store.read_chunk_pieces(c.hash, buffer, c.take);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
  }
  // As with a whole read: the damaged object is gone, the sound one stays.
  EXPECT_FALSE(store.has_chunk(damaged));
  // A failure raised by the taker does not delete the sound object.
  EXPECT_TRUE(store.has_chunk(hash));
}

TEST(StoreManifests, PutWritesOnceUnderItsHash) {
  TempDir dir;
  FaultyFs faulty;
  LocalStore store = open_store(dir.path(), faulty);
  manifest::Manifest m{{{"a.txt", {{hash_of("x"), 1}}}}};
  auto first = store.put_manifest(m);
  auto second = store.put_manifest(m);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // One file opened for writing over two puts: the second put finds the manifest already stored
  // and writes nothing.
  EXPECT_EQ(faulty.opened_for_write().size(), 1u);
  // The manifest sits directly under manifests, named by its id, with no fan-out folder.
  std::string bytes = read_file(dir / "manifests" / first->fmt());
  // The id is the hash of the stored bytes, and those bytes are exactly m.to_bytes().
  EXPECT_EQ(hash_of(bytes), *first);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), m.to_bytes());
}

TEST(StoreManifests, ReadVerifiesThenDecodes) {
  TempDir dir;
  LocalStore store = open_store(dir.path());
  manifest::Manifest m{{{"bin/game", {{hash_of("x"), 1}, {hash_of("y"), 1}}}}};
  ChunkHash id = *store.put_manifest(m);
  auto read = store.read_manifest(id);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, m);

  ChunkHash absent = hash_of("absent");
  ChunkHash corrupt = *store.put_manifest({{{"other", {}}}});
  // Overwriting breaks the match between the file's bytes and its name.
  write_file(store.manifest_path(corrupt), "damaged");
  // Here the bytes do hash to the name, so only decoding can fail.
  ChunkHash not_a_manifest = hash_of("hello");
  write_file(store.manifest_path(not_a_manifest), "hello");

  struct Case {
    ChunkHash id;
    std::string message;
  } cases[] = {
      {absent, "manifest " + absent.fmt() + ": No such file or directory: " + store.manifest_path(absent).string()},
      {corrupt, "corrupt manifest " + store.manifest_path(corrupt).string()},
      {not_a_manifest, "not a kovra manifest"},
  };
  for (const Case& c : cases) {
    auto result = store.read_manifest(c.id);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
  }
  // Only the file that does not match its name is removed: one that matches
  // but does not decode would come back the same from anywhere.
  EXPECT_FALSE(stdfs::exists(store.manifest_path(corrupt)));
  EXPECT_TRUE(stdfs::exists(store.manifest_path(not_a_manifest)));
  // The put writes the manifest afresh and returns the same id, and the read then succeeds.
  EXPECT_EQ(store.put_manifest({{{"other", {}}}}), corrupt);
  EXPECT_TRUE(store.read_manifest(corrupt));
}

TEST(StoreManifests, RemoveDeletesTheFile) {
  TempDir dir;
  LocalStore store = open_store(dir.path());
  // An empty manifest is enough here; only its file matters.
  ChunkHash id = *store.put_manifest({});
  ASSERT_TRUE(store.remove_manifest(id));
  EXPECT_FALSE(stdfs::exists(store.manifest_path(id)));
  // Removing an absent manifest is reported as an ENOENT failure, not passed over.
  auto again = store.remove_manifest(id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_os(ENOENT));
}

TEST(StoreListing, ListsHashNamedEntriesAndSkipsTheRest) {
  TempDir dir;
  LocalStore store = open_store(dir.path());
  ChunkHash chunk = put_chunk(store, "chunk");
  ChunkHash id = *store.put_manifest({});

  ChunkHash upper_id = hash_of("upper manifest");
  // An upper-case file name must still list, under the hash it spells.
  write_file(dir / "manifests" / upper(upper_id.fmt()), "m");
  write_file(dir / "manifests/not-a-hash", "m");
  // Thirty-two characters with a non-hex 'g' at the end, so not a hash.
  write_file(dir / "manifests" / std::string(31, 'a').append("g"), "m");
  // A first byte that is not ASCII, so the name cannot be a hash.
  write_file(dir / "manifests" / ("\xFF" + std::string(31, 'a')), "m");

  ChunkHash upper_chunk = hash_of("upper chunk");
  std::string h = upper(upper_chunk.fmt());
  write_file(dir / "objects" / h.substr(0, 2) / h.substr(2), "12345");
  // A plain file straight in objects, not inside a fan-out folder.
  write_file(dir / "objects" / std::string(32, 'a'), "a plain file directly in objects");
  write_file(dir / "objects/zz" / std::string(30, 'a'), "not hex");
  write_file(dir / "objects" / ("\xC3" + std::string(1, 'a')) / std::string(30, 'a'), "not UTF-8");
  // A symbolic link named like a fan-out folder, pointing at a real one; the count of two below
  // shows it is not followed.
  stdfs::create_directory_symlink(dir / "objects" / chunk.fmt().substr(0, 2), dir / "objects/ee");
  // Seconds and nanoseconds are both set, so the check on modified covers sub-second precision.
  set_mtime(store.chunk_path(chunk), 1'700'000'000, 42);

  auto chunks = store.chunks();
  ASSERT_TRUE(chunks) << chunks.error().message;
  std::map<ChunkHash, ChunkInfo> by_hash;
  for (const ChunkInfo& info : *chunks) by_hash[info.hash] = info;
  // Only the real chunk and the upper-case one count; the stray file, the non-hex and non-UTF-8
  // folders and the link add nothing.
  EXPECT_EQ(chunks->size(), 2u);
  ASSERT_EQ(by_hash.count(chunk), 1u);
  EXPECT_EQ(by_hash[chunk].size, 5u);
  EXPECT_EQ(by_hash[chunk].modified, (fs::Timestamp{1'700'000'000, 42}));
  ASSERT_EQ(by_hash.count(upper_chunk), 1u);
  EXPECT_EQ(by_hash[upper_chunk].size, 5u);

  auto manifests = store.manifests();
  ASSERT_TRUE(manifests) << manifests.error().message;
  std::set<ChunkHash> ids;
  for (const ManifestInfo& info : *manifests) ids.insert(info.id);
  EXPECT_EQ(ids, (std::set<ChunkHash>{id, upper_id}));
  EXPECT_EQ(manifests->size(), 2u);
}

TEST(StoreListing, AFolderOrEntryThatCannotBeReadFailsTheListing) {
  TempDir dir;
  LocalStore plain = open_store(dir.path());
  put_chunk(plain, "chunk");
  ASSERT_TRUE(plain.put_manifest({}));

  struct Case {
    const char* what;
    bool of_chunks;
    FsOp op;
    int nth;
  } cases[] = {
      {"objects folder", true, FsOp::list_dir, 1},    {"fan-out entry type", true, FsOp::lstat, 1},
      {"fan-out folder", true, FsOp::list_dir, 2},    {"chunk entry", true, FsOp::lstat, 2},
      {"manifests folder", false, FsOp::list_dir, 1}, {"manifest entry", false, FsOp::lstat, 1},
  };
  for (const Case& c : cases) {
    FaultyFs faulty;
    LocalStore store = open_store(dir.path(), faulty);
    // The fault is armed after opening, so the nth call counts only from the listing.
    faulty.fail_nth(c.op, c.nth, EACCES);
    // Only whether the listing fails is checked, not its message.
    bool failed = c.of_chunks ? !store.chunks() : !store.manifests();
    EXPECT_TRUE(failed) << c.what;
  }
}

TEST(DefaultRoot, TakesTheStoreVariableElseTheHomeFolder) {
  struct passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  // The fallback when HOME gives nothing: the home folder from the password database, plus .kovra.
  std::string from_database = std::string(user->pw_dir) + "/.kovra";
  struct Case {
    const char* store;
    const char* home;
    std::string expected;
  } cases[] = {
      {"/data/cache", "/home/t", "/data/cache"},
      {"relative/dir/", "/home/t", "relative/dir/"},
      {"", "/home/t", ""},
      {nullptr, "/home/t", "/home/t/.kovra"},
      {nullptr, nullptr, from_database},
      {nullptr, "", from_database},
  };
  // KOVRA_STORE is taken as given, even relative or empty; with it null, a set HOME gives
  // HOME/.kovra, and a null or empty HOME falls back to the password database.
  for (const Case& c : cases) {
    ScopedEnv store_variable("KOVRA_STORE", c.store);
    ScopedEnv home("HOME", c.home);
    // Each case gets a value, never an error, because of the ASSERT below.
    auto root = default_root();
    ASSERT_TRUE(root) << c.expected;
    EXPECT_EQ(root->string(), c.expected);
  }
}

}  // namespace
}  // namespace kovra::store::testing
