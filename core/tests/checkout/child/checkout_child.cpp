// The two-process checkout test's child: waits until its standard input
// ends, so that the test can start two at the same moment, then checks out
// the build it is given below the build root it is given. Prints "ok" and
// exits 0, or prints the error and exits 1.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/checkout.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s STORE BUILD ROOT RELATIVE\n", argv[0]);
    return 2;
  }
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  auto store = kovra::store::LocalStore::open(argv[1]);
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
  std::printf("ok\n");
  return 0;
}
