// Decodes arbitrary bytes as a manifest. Whatever decodes must hold only
// safe paths and encode back to exactly the bytes it came from, since the
// build id is the hash of those bytes.
#include <algorithm>
#include <cstdlib>
#include <span>

#include "kovra/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kovra::manifest::Manifest;
  std::span<const std::uint8_t> input(data, size);
  auto manifest = Manifest::from_bytes(input);
  if (!manifest) return 0;
  for (const auto& file : manifest->files)
    if (kovra::manifest::is_unsafe_path(file.path)) std::abort();
  kovra::Bytes again = manifest->to_bytes();
  if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) std::abort();
  return 0;
}
