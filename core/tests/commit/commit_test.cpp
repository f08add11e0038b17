#include "kovra/commit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "kovra/text.hpp"
#include "support/faulty_fs.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

namespace stdfs = std::filesystem;
using testing::FaultyFs;
using testing::FsOp;
using testing::TempDir;
using testing::write_file;

// Runs a hook after every chunk the wrapped chunker hands on.
class ObservingChunker final : public chunker::Chunker {
 public:
  ObservingChunker(const chunker::Chunker& inner, std::function<void(const chunker::Chunk&)> after)
      : inner_(inner), after_(std::move(after)) {}
  Status chunk(chunker::ByteReader& reader, const chunker::ChunkSink& sink) const override {
    return inner_.chunk(reader, [&](const chunker::Chunk& chunk) -> Status {
      KOVRA_TRY(sink(chunk));
      after_(chunk);
      return {};
    });
  }

 private:
  const chunker::Chunker& inner_;
  std::function<void(const chunker::Chunk&)> after_;
};

class CommitTest : public ::testing::Test {
 protected:
  const chunker::FastCdc small_{testing::kSmallMin, testing::kSmallAvg, testing::kSmallMax};
  TempDir temp_;
  stdfs::path tree_ = temp_ / "tree";
  stdfs::path store_root_ = temp_ / "store";

  void write_mixed_tree() {
    write_file(tree_ / "a.txt", "hello");
    write_file(tree_ / "a" / "b", testing::random_text(300'000, 1));
    write_file(tree_ / "empty.bin", "");
    write_file(tree_ / "twin" / "one", testing::random_text(200'000, 2));
    write_file(tree_ / "twin" / "two", testing::random_text(200'000, 2));
  }

  std::size_t manifest_count(const store::LocalStore& store) { return store.manifests().value().size(); }
  std::size_t chunk_count(const store::LocalStore& store) { return store.chunks().value().size(); }
};

TEST_F(CommitTest, WalkSkipsDotNamesLinksAndSpecialFilesAndSortsByComponent) {
  write_mixed_tree();
  write_file(tree_ / ".hidden", "x");
  write_file(tree_ / ".git" / "config", "x");
  write_file(tree_ / "a" / ".kovra-checkout.json", "{}");
  stdfs::create_symlink(tree_ / "a.txt", tree_ / "file-link");
  stdfs::create_directory_symlink(tree_ / "a", tree_ / "dir-link");
  ASSERT_EQ(::mkfifo((tree_ / "pipe").c_str(), 0600), 0);

  auto files = walk_files(tree_);
  ASSERT_TRUE(files) << files.error().message;
  std::vector<stdfs::path> expected{tree_ / "a" / "b", tree_ / "a.txt", tree_ / "empty.bin", tree_ / "twin" / "one",
                                    tree_ / "twin" / "two"};
  EXPECT_EQ(*files, expected);
}

TEST_F(CommitTest, WalkOfMissingFolderFails) {
  auto files = walk_files(temp_ / "absent");
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().is_os(ENOENT));
}

TEST_F(CommitTest, EmptyFolderCommitsToEmptyManifest) {
  stdfs::create_directories(tree_);
  auto store = testing::open_store(store_root_);
  Progress progress;
  auto summary = commit_dir(store, tree_, small_, progress);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->files, 0u);
  EXPECT_EQ(summary->bytes, 0u);
  EXPECT_EQ(summary->chunks, 0u);
  EXPECT_EQ(stdfs::file_size(store.manifest_path(summary->id)), 8u);
  EXPECT_TRUE(store.read_manifest(summary->id).value().files.empty());
}

TEST_F(CommitTest, StoresEveryFileSortedByPathBytes) {
  write_mixed_tree();
  auto store = testing::open_store(store_root_);
  Progress progress;
  auto summary = commit_dir(store, tree_, small_, progress);
  ASSERT_TRUE(summary) << summary.error().message;

  auto manifest = store.read_manifest(summary->id);
  ASSERT_TRUE(manifest) << manifest.error().message;
  std::vector<std::string> paths;
  for (const auto& entry : manifest->files) paths.push_back(entry.path);
  // '.' sorts before '/', so a.txt precedes a/b although the walk gives a/b first.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "a/b", "empty.bin", "twin/one", "twin/two"}));
  EXPECT_EQ(testing::contents_of(store, *manifest), testing::tree_of(tree_));
  EXPECT_TRUE(manifest->files[2].chunks.empty());
  EXPECT_EQ(manifest->files[3].chunks, manifest->files[4].chunks);

  std::uint64_t chunks = 0;
  for (const auto& entry : manifest->files) chunks += entry.chunks.size();
  EXPECT_EQ(summary->files, 5u);
  EXPECT_EQ(summary->bytes, 5u + 300'000 + 200'000 * 2);
  EXPECT_EQ(summary->chunks, chunks);
  EXPECT_GT(summary->chunks, 5u);
  // The twins' chunks count twice as references but are new only once.
  EXPECT_EQ(summary->new_chunks, chunk_count(store));
  EXPECT_EQ(summary->new_chunks, summary->chunks - manifest->files[4].chunks.size());
  EXPECT_EQ(summary->new_bytes, summary->bytes - 200'000);
}

// Without a lock in the store, both twins may see their shared chunks as
// newly written; a store that never finds a chunk present makes that certain.
TEST_F(CommitTest, ChunkWrittenTwiceInOneCommitCountsAsNewOnce) {
  write_mixed_tree();
  FaultyFs faulty;
  auto store = testing::open_store(store_root_, faulty);
  faulty.set_hook([&](FsOp op, const fs::Path& path) -> std::optional<Error> {
    if (op == FsOp::stat && testing::has_component(path, "objects")) return Error::os(ENOENT);
    return std::nullopt;
  });
  Progress progress;
  auto summary = commit_dir(store, tree_, small_, progress);
  faulty.set_hook({});
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->new_chunks, chunk_count(store));
  EXPECT_EQ(summary->new_bytes, summary->bytes - 200'000);
}

TEST_F(CommitTest, SameTreeTwiceGivesSameIdAndNothingNew) {
  write_mixed_tree();
  auto store = testing::open_store(store_root_);
  Progress first_progress, second_progress;
  auto first = commit_dir(store, tree_, small_, first_progress);
  auto second = commit_dir(store, tree_, small_, second_progress);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->new_chunks, 0u);
  EXPECT_EQ(second->new_bytes, 0u);
  EXPECT_EQ(second->chunks, first->chunks);
  EXPECT_EQ(manifest_count(store), 1u);
}

TEST_F(CommitTest, ProgressStaysWithinTotalAndReachesIt) {
  write_mixed_tree();
  auto store = testing::open_store(store_root_);
  Progress progress;
  progress.done = 12'345;  // left over from an earlier phase
  std::atomic<bool> over{false};
  ObservingChunker chunker(small_, [&](const chunker::Chunk&) {
    if (progress.done.load() > progress.total.load()) over = true;
  });
  auto summary = commit_dir(store, tree_, chunker, progress);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_FALSE(over.load());
  EXPECT_EQ(progress.total.load(), summary->bytes);
  EXPECT_EQ(progress.done.load(), summary->bytes);
  EXPECT_FALSE(progress.cancelled.load());
}

TEST_F(CommitTest, CancelledCommitStoresNoManifest) {
  struct Case {
    const char* name;
    bool before_start;  // else after the first chunk
  };
  for (const Case& c : {Case{"before the start", true}, Case{"after the first chunk", false}}) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    write_file(temp / "tree" / "big", testing::random_text(400'000, 3));
    write_file(temp / "tree" / "other", testing::random_text(100'000, 4));
    auto store = testing::open_store(temp / "store");
    Progress progress;
    progress.cancelled = c.before_start;
    ObservingChunker chunker(small_, [&](const chunker::Chunk&) { progress.cancelled = true; });
    auto summary = commit_dir(store, temp / "tree", chunker, progress);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message, "operation cancelled");
    EXPECT_EQ(summary.error().kind, ErrorKind::general);
    EXPECT_EQ(manifest_count(store), 0u);
    EXPECT_TRUE(progress.cancelled.load());
  }
}

TEST_F(CommitTest, FailuresStoreNoManifest) {
  struct Case {
    const char* name;
    FsOp op;
    stdfs::path component;  // the failing call's path holds this component
    int errno_value;
    bool nothing_stored;  // failed before any chunk was written
    const char* prefix;   // the message begins with this, when set
  };
  const Case cases[] = {
      {"size read", FsOp::lstat, "b", EACCES, true, nullptr},
      {"folder listing", FsOp::list_dir, "twin", EACCES, true, nullptr},
      {"open", FsOp::open_read, "b", EACCES, false, nullptr},
      {"read", FsOp::read, "b", EIO, false, "chunker error: "},
      {"chunk write", FsOp::open_write, "tmp", ENOSPC, false, nullptr},
      {"manifest rename", FsOp::rename, "manifests", EROFS, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    tree_ = temp / "tree";
    write_mixed_tree();
    // Only calls below the tree or the store's folders fail, never the set-up.
    FaultyFs faulty;
    auto store = testing::open_store(temp / "store", faulty);
    faulty.set_hook([&](FsOp op, const fs::Path& path) -> std::optional<Error> {
      if (op == c.op && testing::has_component(path, c.component)) return Error::os(c.errno_value);
      return std::nullopt;
    });
    Progress progress;
    auto summary = commit_dir(store, tree_, small_, progress);
    faulty.set_hook({});
    ASSERT_FALSE(summary);
    if (c.prefix) {
      EXPECT_EQ(summary.error().kind, ErrorKind::general);
      EXPECT_TRUE(summary.error().message.starts_with(c.prefix)) << summary.error().message;
    } else {
      EXPECT_TRUE(summary.error().is_os(c.errno_value)) << summary.error().message;
    }
    EXPECT_EQ(manifest_count(store), 0u);
    if (c.nothing_stored) {
      EXPECT_EQ(chunk_count(store), 0u);
    }
  }
}

TEST_F(CommitTest, FirstFailureStopsFilesNotYetBegun) {
  for (int i = 0; i < 20; ++i) write_file(tree_ / ("small" + std::to_string(i)), testing::random_text(1'000, i));
  write_file(tree_ / "largest", testing::random_text(50'000, 99));
  FaultyFs faulty;
  auto store = testing::open_store(store_root_, faulty);
  std::atomic<int> opened{0};
  faulty.set_hook([&](FsOp op, const fs::Path& path) -> std::optional<Error> {
    if (op != FsOp::open_read || path.parent_path() != tree_) return std::nullopt;
    opened++;
    if (path.filename() == "largest") return Error::os(EACCES);
    return std::nullopt;
  });
  // One worker makes the order of the files deterministic: largest first.
  tbb::task_arena one_worker(1);
  Result<CommitSummary> summary;
  Progress progress;
  one_worker.execute([&] { summary = commit_dir(store, tree_, small_, progress); });
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().is_os(EACCES));
  EXPECT_EQ(opened.load(), 1);
}

TEST_F(CommitTest, NonUtf8NameFailsNamingThePath) {
  write_mixed_tree();
  write_file(tree_ / "sub" / "bad\xff.bin", "content");
  auto store = testing::open_store(store_root_);
  Progress progress;
  auto summary = commit_dir(store, tree_, small_, progress);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message, "non-UTF-8 path: " + (tree_ / "sub" / "bad\xEF\xBF\xBD.bin").string());
  EXPECT_EQ(manifest_count(store), 0u);
}

TEST_F(CommitTest, NamesTheManifestCannotHoldAreRefusedBeforeStoring) {
  for (const char* name : {"a:b.txt", "back\\slash", "folder:x/file", "deep/er\\/file"}) {
    SCOPED_TRACE(name);
    TempDir temp;
    tree_ = temp / "tree";
    write_mixed_tree();
    write_file(tree_ / name, "content");
    auto store = testing::open_store(temp / "store");
    Progress progress;
    auto summary = commit_dir(store, tree_, small_, progress);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message,
              "unsupported file name (':' or '\\' cannot be checked out): " + (tree_ / name).string());
    EXPECT_EQ(chunk_count(store), 0u);
    EXPECT_EQ(manifest_count(store), 0u);
  }
}

// However a file is read (whole, or cut here while other tasks hash and
// store its chunks), its chunks are exactly those of the chunker run over
// its bytes in one stream.
TEST_F(CommitTest, ChunksAreThoseOfOneStreamWhateverTheFileSize) {
  const chunker::FastCdc system;
  struct Case {
    const char* name;
    const chunker::FastCdc& cdc;
    std::size_t size;
  };
  const Case cases[] = {
      {"empty", small_, 0},
      {"below the smallest chunk", small_, 100},
      {"the largest chunk exactly", small_, testing::kSmallMax},
      {"just above the largest chunk", small_, testing::kSmallMax + 1},
      {"several chunks", small_, 10 * testing::kSmallMax + 7},
      {"more than two read segments", small_, (33u << 20) + 3},
      {"the system's sizes over several segments", system, (34u << 20) + 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    std::string content = testing::random_text(c.size, c.size);
    write_file(temp / "tree" / "f.bin", content);
    auto store = testing::open_store(temp / "store");
    Progress progress;
    auto summary = commit_dir(store, temp / "tree", c.cdc, progress);
    ASSERT_TRUE(summary) << summary.error().message;

    std::vector<manifest::ChunkRef> expected;
    chunker::MemoryReader reader(as_bytes(content));
    ASSERT_TRUE(c.cdc.chunk(reader, [&](const chunker::Chunk& chunk) -> Status {
      expected.push_back({chunk.hash, static_cast<std::uint32_t>(chunk.data.size())});
      return {};
    }));
    auto manifest = store.read_manifest(summary->id).value();
    ASSERT_EQ(manifest.files.size(), 1u);
    EXPECT_EQ(manifest.files[0].chunks, expected);
    EXPECT_EQ(testing::contents_of(store, manifest).at("f.bin"), content);
    EXPECT_EQ(summary->bytes, c.size);
    EXPECT_EQ(progress.done.load(), c.size);
  }
}

// A file that changed between the listing and its reading is committed as
// it was read.
TEST_F(CommitTest, FileChangedSinceListingIsCommittedAsRead) {
  struct Case {
    const char* name;
    std::size_t listed;
    std::size_t read;
  };
  const Case cases[] = {
      {"grown past the whole-file read", 1'000, 3 * testing::kSmallMax},
      {"grown a little", 1'000, 1'001},
      {"shrunk", 3 * testing::kSmallMax, 500},
      {"shrunk, still larger than the largest chunk", 5 * testing::kSmallMax, 2 * testing::kSmallMax + 9},
      {"grown, larger than the largest chunk", 3 * testing::kSmallMax, 4 * testing::kSmallMax + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const std::string later = testing::random_text(c.read, 5);
    write_file(temp / "tree" / "f.bin", later.substr(0, std::min(c.listed, c.read)) +
                                            std::string(c.listed > c.read ? c.listed - c.read : 0, 'x'));
    FaultyFs hooked;
    auto store = testing::open_store(temp / "store", hooked);
    hooked.set_hook([&](FsOp op, const fs::Path& path) -> std::optional<Error> {
      if (op == FsOp::open_read && path.filename() == "f.bin") write_file(path, later);
      return std::nullopt;
    });
    Progress progress;
    auto summary = commit_dir(store, temp / "tree", small_, progress);
    hooked.set_hook({});
    ASSERT_TRUE(summary) << summary.error().message;
    auto manifest = store.read_manifest(summary->id).value();
    EXPECT_EQ(testing::contents_of(store, manifest).at("f.bin"), later);
  }
}

// A name the walk listed as a regular file and that is something else when
// it is opened fails the commit naming the file: neither the bytes behind a
// link nor a pipe that never ends get into the store, and nothing is stored
// as a build.
TEST_F(CommitTest, NameSwappedAfterTheWalkFailsTheCommit) {
  struct Case {
    const char* name;
    const char* file;  // below the tree, swapped when it is opened
    std::function<void(const stdfs::path& tree, const stdfs::path& outside)> swap;
  };
  const Case cases[] = {
      {"a link to a file outside", "f.bin",
       [](const stdfs::path& tree, const stdfs::path& outside) {
         stdfs::remove(tree / "f.bin");
         stdfs::create_symlink(outside / "secret", tree / "f.bin");
       }},
      {"a folder on the way swapped for a link outside", "sub/f.bin",
       [](const stdfs::path& tree, const stdfs::path& outside) {
         stdfs::rename(tree / "sub", tree / "moved");
         stdfs::create_directory_symlink(outside, tree / "sub");
       }},
      {"a pipe", "f.bin",
       [](const stdfs::path& tree, const stdfs::path&) {
         stdfs::remove(tree / "f.bin");
         ASSERT_EQ(::mkfifo((tree / "f.bin").c_str(), 0600), 0);
       }},
      {"a folder", "f.bin",
       [](const stdfs::path& tree, const stdfs::path&) {
         stdfs::remove(tree / "f.bin");
         stdfs::create_directory(tree / "f.bin");
       }},
  };
  const std::string secret = "the user's private key";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const stdfs::path tree = temp / "tree", outside = temp / "outside";
    write_file(tree / "other.txt", "harmless");
    write_file(tree / c.file, "harmless too");
    write_file(outside / "secret", secret);
    write_file(outside / "f.bin", secret);
    FaultyFs hooked;
    auto store = testing::open_store(temp / "store", hooked);
    std::atomic<bool> swapped{false};
    hooked.set_hook([&](FsOp op, const fs::Path& path) -> std::optional<Error> {
      if (op == FsOp::open_read && path == tree / c.file && !swapped.exchange(true)) c.swap(tree, outside);
      return std::nullopt;
    });
    Progress progress;
    auto commit = std::async(std::launch::async, [&] { return commit_dir(store, tree, small_, progress); });
    // A bound, not a timing: an open that waits for a writer of the pipe
    // would wait for good, so one is given after a long while.
    if (commit.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the commit waits on the pipe";
      ::close(::open((tree / c.file).c_str(), O_RDWR | O_NONBLOCK));
    }
    auto summary = commit.get();
    hooked.set_hook({});
    ASSERT_TRUE(swapped.load());
    EXPECT_FALSE(summary) << "committed";
    if (!summary) {
      EXPECT_EQ(summary.error().kind, ErrorKind::general);
      EXPECT_EQ(summary.error().message, "no longer a regular file: " + (tree / c.file).string());
    }
    EXPECT_FALSE(store.has_chunk(chunker::ChunkHash::of(as_bytes(secret))));
    EXPECT_EQ(manifest_count(store), 0u);
  }
}

// Every file-system error of a commit names the path it is about after
// the system's text, the errno kept: a loop of links, a name too long, a
// folder swapped for a link, any other failure.
TEST_F(CommitTest, FileSystemErrorsNameTheirPath) {
  struct Case {
    const char* what;
    std::string committed;  // below the test's folder
    FsOp op;                // the call the hook acts on, at `at`
    std::string at;         // below the test's folder; empty: no hook
    int injected;           // the errno the call fails with; 0: the folder there is swapped for a link
    int code;
    std::string shown;  // the path the message ends with, below the test's folder
  };
  const std::string long_name(300, 'n');
  const Case cases[] = {
      {"the folder is a loop of links", "loop", FsOp::stat, "", 0, ELOOP, "loop"},
      {"the folder's name is too long", long_name, FsOp::stat, "", 0, ENAMETOOLONG, long_name},
      {"a folder below swapped for a link", "tree", FsOp::open_folder, "tree/sub", 0, ELOOP, "tree/sub"},
      {"a folder below too deep", "tree", FsOp::open_folder, "tree/sub", ENAMETOOLONG, ENAMETOOLONG, "tree/sub"},
      {"a file too deep", "tree", FsOp::open_read, "tree/sub/f.bin", ENAMETOOLONG, ENAMETOOLONG, "tree/sub/f.bin"},
      {"any other error", "tree", FsOp::open_read, "tree/sub/f.bin", EACCES, EACCES, "tree/sub/f.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    write_file(temp / "tree" / "sub" / "f.bin", "in a folder");
    stdfs::create_directory_symlink("loop", temp / "loop");
    FaultyFs hooked;
    auto store = testing::open_store(temp / "store", hooked);
    hooked.set_hook([&](FsOp op, const fs::Path& path) -> std::optional<Error> {
      if (c.at.empty() || op != c.op || path != temp / c.at) return std::nullopt;
      if (c.injected) return fs::os_error(c.injected, path);
      stdfs::rename(path, temp / "moved");
      stdfs::create_directory_symlink(temp / "moved", path);
      return std::nullopt;
    });
    Progress progress;
    auto summary = commit_dir(store, temp / c.committed, small_, progress);
    hooked.set_hook({});
    ASSERT_FALSE(summary) << "committed";
    EXPECT_TRUE(summary.error().is_os(c.code)) << summary.error().message;
    EXPECT_EQ(summary.error().message, os_message(c.code) + ": " + (temp / c.shown).string());
    EXPECT_EQ(manifest_count(store), 0u);
  }
}

// A large file's chunk is hashed first and read again only to be stored; if
// the file changes in between, what is stored must still be what its name
// says, and the file is committed as it reads afterwards.
TEST_F(CommitTest, LargeFileChangingWhileItsChunksAreStoredIsReadAgain) {
  const chunker::FastCdc system;
  // Zeros cut into chunks of the largest size and one of 600 KiB, each
  // read in several pieces.
  const std::size_t size = system.max_size + 600 * 1024;
  write_file(tree_ / "f.bin", std::string(size, '\0'));
  const std::string later = testing::random_text(size, 8);
  FaultyFs hooked;
  auto store = testing::open_store(store_root_, hooked);
  bool changed = false;
  hooked.set_hook([&](FsOp op, const fs::Path& path) -> std::optional<Error> {
    // The first chunk stored has had its first piece read again when its
    // temporary file is made; the rest of it then reads differently.
    if (op == FsOp::open_write && testing::has_component(path, "tmp") && !changed) {
      changed = true;
      write_file(tree_ / "f.bin", later);
    }
    return std::nullopt;
  });
  tbb::task_arena one_worker(1);
  Result<CommitSummary> summary;
  Progress progress;
  one_worker.execute([&] { summary = commit_dir(store, tree_, system, progress); });
  hooked.set_hook({});
  ASSERT_TRUE(summary) << summary.error().message;
  ASSERT_TRUE(changed);
  auto manifest = store.read_manifest(summary->id).value();
  const std::string committed = testing::contents_of(store, manifest).at("f.bin");
  EXPECT_TRUE(committed == later);  // not EXPECT_EQ: 9 MiB would be printed
  const auto chunks = store.chunks().value();
  for (const auto& chunk : chunks) {
    auto bytes = store.read_chunk(chunk.hash);
    EXPECT_TRUE(bytes) << bytes.error().message;
  }
}

// Cancelling while a large file's chunks are being stored by other tasks.
TEST_F(CommitTest, CancelWhileALargeFileFansOutStoresNoManifest) {
  write_file(tree_ / "large.bin", testing::random_text(40 * testing::kSmallMax, 6));
  FaultyFs hooked;
  auto store = testing::open_store(store_root_, hooked);
  Progress progress;
  std::atomic<int> stored{0};
  hooked.set_hook([&](FsOp op, const fs::Path& path) -> std::optional<Error> {
    if (op == FsOp::rename && testing::has_component(path, "objects") && ++stored == 3) progress.cancel();
    return std::nullopt;
  });
  auto summary = commit_dir(store, tree_, small_, progress);
  hooked.set_hook({});
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message, "operation cancelled");
  EXPECT_EQ(manifest_count(store), 0u);
  // Chunks already being stored finish; none is begun after the cancel.
  EXPECT_LT(chunk_count(store), 40u * testing::kSmallMax / testing::kSmallAvg / 2);
}

}  // namespace
}  // namespace kovra
