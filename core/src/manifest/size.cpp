/*
 * Sizes are sums of the u32 chunk lengths in 64-bit totals, per file and then over all files; an
 * empty list gives 0.
 */
#include "kovra/manifest.hpp"

namespace kovra::manifest {

std::uint64_t file_size(const FileEntry& entry) {
  std::uint64_t size = 0;
  for (const ChunkRef& ref : entry.chunks) size += ref.len;
  return size;
}

std::uint64_t build_size(const Manifest& manifest) {
  std::uint64_t size = 0;
  for (const FileEntry& entry : manifest.files) size += file_size(entry);
  return size;
}

}  // namespace kovra::manifest
