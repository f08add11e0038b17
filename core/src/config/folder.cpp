#include "folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace kovra::config::detail {

std::optional<fs::Path> system_home_dir() {
  // An empty HOME would put the folder below the current directory.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::Path(home);

  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return fs::Path(found->pw_dir);
}

std::optional<fs::Path> file_in_folder(const Options& options, std::string_view name) {
  auto home = options.home_dir ? options.home_dir() : system_home_dir();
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

bool read_strings(std::string_view text, const json::RecordShape& shape, std::string* const* values) {
  auto read = json::read_all<bool>(text, [&](json::Reader& reader) -> Result<bool> {
    KOVRA_TRY(reader.record(shape, [&](std::size_t index) -> Status {
      auto value = reader.string();
      if (!value) return fail(std::move(value).error());
      *values[index] = std::move(*value);
      return {};
    }));
    return true;
  });
  return read.has_value();
}

}  // namespace kovra::config::detail
