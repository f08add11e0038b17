// The per-user folder and what the options resolve to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kovra/config.hpp"

namespace kovra::config::detail {

// `name` inside ~/.kovra; none without a home directory.
std::optional<fs::Path> file_in_folder(const Options& options, std::string_view name);

fs::FileSystem& file_system(const Options& options);
CredentialStore& credentials(const Options& options);

// The whole file as text; none when it cannot be read.
std::optional<std::string> read_text(fs::FileSystem& fs, const fs::Path& path);

}  // namespace kovra::config::detail
