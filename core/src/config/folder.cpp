#include "folder.hpp"

#include <utility>

namespace kovra::config::detail {

std::optional<fs::Path> file_in_folder(const Options& options, std::string_view name) {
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
