// A fresh folder below the system's temporary folder, removed with the value.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kovra/bytes.hpp"

namespace kovra::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
// The whole content of `path` ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// The names of a folder's entries, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& folder);
// The permission bits of `path` (0 when it cannot be read).
unsigned mode_of(const std::filesystem::path& path);
// Deterministic pseudo-random bytes.
Bytes random_bytes(std::size_t size, std::uint64_t seed);

}  // namespace kovra::testing
