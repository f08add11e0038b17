/*
 * Resolves what the options inject (home directory, file system, credential store), each falling
 * back to the real one when unset, and reads a whole file as text.
 */
#include "folder.hpp"

#include <utility>

namespace kovra::config::detail {

std::optional<fs::Path> file_in_folder(const Options& options, std::string_view name) {
  // A home_dir callback in the options overrides the process's own home; either one yielding none
  // makes the path none.
  auto home = options.home_dir ? options.home_dir() : fs::home_dir();
  if (!home) return std::nullopt;
  return *home / ".kovra" / name;
}

fs::FileSystem& file_system(const Options& options) { return options.fs ? *options.fs : fs::real(); }

CredentialStore& credentials(const Options& options) {
  return options.credentials ? *options.credentials : system_credentials();
}

std::optional<std::string> read_text(fs::FileSystem& fs, const fs::Path& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) return std::nullopt;
  return std::string(as_text(*bytes));
}

}  // namespace kovra::config::detail
