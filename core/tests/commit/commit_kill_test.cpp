// A commit killed at any moment leaves a store whose every object and
// manifest under its final name reads back verified.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kovra/commit.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kovra {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Starts the child program committing `tree` into `store`.
pid_t spawn_child_commit(const stdfs::path& tree, const stdfs::path& store) {
  std::string program = KOVRA_COMMIT_CHILD_PATH, tree_arg = tree.string(), store_arg = store.string();
  char* argv[] = {program.data(), tree_arg.data(), store_arg.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  return rc == 0 ? pid : -1;
}

bool has_objects(const stdfs::path& store) {
  std::error_code ec;
  return stdfs::directory_iterator(store / "objects", ec) != stdfs::directory_iterator();
}

int entries_in(const stdfs::path& folder) {
  return static_cast<int>(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()));
}

void expect_store_reads_back(const store::LocalStore& store) {
  auto chunks = store.chunks();
  ASSERT_TRUE(chunks) << chunks.error().message;
  for (const auto& chunk : *chunks) {
    auto bytes = store.read_chunk(chunk.hash);
    EXPECT_TRUE(bytes) << bytes.error().message;
  }
  auto manifests = store.manifests();
  ASSERT_TRUE(manifests) << manifests.error().message;
  for (const auto& info : *manifests) {
    auto manifest = store.read_manifest(info.id);
    EXPECT_TRUE(manifest) << manifest.error().message;
  }
}

TEST(CommitKill, StoreStaysReadableWhenKilled) {
  TempDir temp;
  stdfs::path tree = temp / "tree";
  std::uint64_t seed = 1;
  testing::write_file(tree / "big.pak", testing::random_text(10 << 20, seed++));
  for (int i = 0; i < 6; ++i)
    testing::write_file(tree / "data" / ("part" + std::to_string(i)), testing::random_text(3 << 20, seed++));
  for (int i = 0; i < 40; ++i)
    testing::write_file(tree / "small" / ("file" + std::to_string(i)), testing::random_text(64 << 10, seed++));

  // The pauses before each kill come from a fresh seed every run; it is
  // printed so that a failing run's timings can be told apart.
  const unsigned kill_seed = std::random_device{}();
  std::printf("kill timing seed: %u\n", kill_seed);
  SCOPED_TRACE("kill timing seed " + std::to_string(kill_seed));
  std::mt19937 random(kill_seed);
  int killed_mid_way = 0;
  stdfs::path last_store;
  // Six rounds at random moments; on a loaded machine a commit may outrun
  // every one of them, so further rounds kill as soon as the first object
  // stands, until one commit has been killed part way.
  constexpr int kTimedRounds = 6, kMostRounds = 30;
  for (int round = 0; round < kMostRounds && (round < kTimedRounds || killed_mid_way == 0); ++round) {
    SCOPED_TRACE(round);
    last_store = temp / ("store" + std::to_string(round));
    stdfs::create_directories(last_store);
    pid_t child = spawn_child_commit(tree, last_store);
    ASSERT_GT(child, 0);
    // Wait for the first object, then a little longer: the kill lands
    // somewhere inside the writing of chunks.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!has_objects(last_store) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int pause_ms = std::uniform_int_distribution<int>(0, 150)(random);
    if (round < kTimedRounds) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == 0) {
      ::kill(child, SIGKILL);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++killed_mid_way;
    else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto store = testing::open_store(last_store);
    expect_store_reads_back(store);
    // Nothing of a kill stays in tmp for good, which no clearing of the cache would free.
    EXPECT_EQ(entries_in(last_store / "tmp"), 0);
  }
  EXPECT_GT(killed_mid_way, 0);

  // What the killed commit left behind is reused by the next one.
  auto store = testing::open_store(last_store);
  Progress progress;
  auto summary = commit_dir(store, tree, chunker::FastCdc(), progress);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(testing::contents_of(store, store.read_manifest(summary->id).value()), testing::tree_of(tree));
}

}  // namespace
}  // namespace kovra
