// The checkout tests' child: waits until its standard input ends, so that
// a test can start two at the same moment, then checks out the build it is
// given below the build root it is given. Prints "ok" and exits 0, or
// prints the error and exits 1.
//
// With KILL_AT, every file-system call is counted: the child kills itself
// (SIGKILL) as its KILL_AT-th call begins, or, for 0, runs to the end and
// prints "ok" and the number of calls it made.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/checkout.hpp"
#include "support/faulty_fs.hpp"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s STORE BUILD ROOT RELATIVE [KILL_AT]\n", argv[0]);
    return 2;
  }
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  const long kill_at = argc == 6 ? std::atol(argv[5]) : -1;
  std::atomic<long> calls{0};
  kovra::testing::FaultyFs counting([&](kovra::testing::FsOp, const kovra::fs::Path&) -> std::optional<kovra::Error> {
    if (++calls == kill_at) ::raise(SIGKILL);
    return std::nullopt;
  });
  kovra::fs::FileSystem& fs = kill_at >= 0 ? static_cast<kovra::fs::FileSystem&>(counting) : kovra::fs::real();
  auto store = kovra::store::LocalStore::open(argv[1], fs);
  auto build = kovra::chunker::ChunkHash::from_str(argv[2]);
  if (!store || !build) {
    std::printf("%s\n", store ? build.error().message.c_str() : store.error().message.c_str());
    return 1;
  }
  kovra::CheckoutMarker marker{"https://builds.example", "Game", "Windows", "nightly", argv[2]};
  kovra::Progress progress;
  // The target's folder names, given joined by '/'.
  std::vector<std::string> names;
  for (std::string_view rest = argv[4];;) {
    std::size_t slash = rest.find('/');
    names.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto done = kovra::replace_checkout_below(*store, *build, argv[3], names, marker, progress);
  if (!done) {
    std::printf("%s\n", done.error().message.c_str());
    return 1;
  }
  if (kill_at == 0) {
    std::printf("ok %ld\n", calls.load());
  } else {
    std::printf("ok\n");
  }
  return 0;
}
