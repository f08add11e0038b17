// The kill test's child: commits the folder it is given into the store it
// is given, then exits 0, or 1 with the error on standard error.
#include <cstdio>

#include "kovra/commit.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TREE STORE\n", argv[0]);
    return 2;
  }
  auto store = kovra::store::LocalStore::open(argv[2]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    return 1;
  }
  kovra::Progress progress;
  auto summary = kovra::commit_dir(*store, argv[1], kovra::chunker::FastCdc(), progress);
  if (!summary) {
    std::fprintf(stderr, "%s\n", summary.error().message.c_str());
    return 1;
  }
  return 0;
}
