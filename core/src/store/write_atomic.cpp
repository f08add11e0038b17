#include <unistd.h>

#include <fmt/format.h>

#include <atomic>

#include "entries.hpp"
#include "kovra/store.hpp"

namespace kovra::store {
namespace {

// Process id plus this counter keeps temporary names unique.
std::atomic<std::uint64_t> COUNTER{0};

}  // namespace

Path detail::next_temporary(const Path& root) {
  std::uint64_t n = COUNTER.fetch_add(1, std::memory_order_relaxed);
  return root / "tmp" / fmt::format("{}-{}", ::getpid(), n);
}

namespace {

Status write_whole(fs::FileSystem& fs, const Path& path, std::span<const std::uint8_t> bytes) {
  auto file = fs.open_write(path, 0666);
  if (!file) return fail(file.error());
  KOVRA_TRY((*file)->append(bytes));
  return (*file)->close();
}

}  // namespace

Status LocalStore::write_atomic(const Path& destination, std::span<const std::uint8_t> bytes) const {
  Path temporary = detail::next_temporary(root);
  // A failed write leaves its temporary file behind; only the final name matters.
  KOVRA_TRY(write_whole(*fs_, temporary, bytes));
  auto renamed = fs_->rename(temporary, destination);
  if (renamed) return {};
  // Another writer of the same name got there first: its bytes are ours.
  if (!fs_->stat(destination)) return renamed;
  (void)fs_->remove_file(temporary);
  return {};
}

}  // namespace kovra::store
