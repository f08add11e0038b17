/*
 * Test helpers over the filesystem: TempDir makes a unique folder with mkdtemp and removes it
 * recursively on destruction. Free functions write, read, list and stat files and make
 * deterministic pseudo-random bytes.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace kovra::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kovra-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so after success pattern holds the created
  // folder's path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner full rights on the folder itself before removal; both calls report through ec,
  // so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask keeps permission, setuid, setgid and sticky bits and drops the file type: a regular
  // file's 0100644 gives 0644.
  return st.st_mode & 07777;
}

Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  Bytes out(size);
  auto mix = [](std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  // splitmix64, started at a mixed seed so that nearby seeds give unrelated
  // streams rather than one stream shifted.
  std::uint64_t x = mix(seed + 0x6A09E667F3BCC908ull);
  // Each step fills 8 bytes, lowest byte first, from one 64-bit value; the last step writes only
  // what is left, so size 10 uses two values and 2 bytes of the second.
  for (std::size_t i = 0; i < size; i += 8) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = mix(x);
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
  }
  return out;
}

}  // namespace kovra::testing
