// The per-user folder and what the options resolve to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kovra/config.hpp"
#include "kovra/json.hpp"

namespace kovra::config::detail {

// `name` inside ~/.kovra; none without a home directory.
std::optional<fs::Path> file_in_folder(const Options& options, std::string_view name);

fs::FileSystem& file_system(const Options& options);
CredentialStore& credentials(const Options& options);

// The whole file as text; none when it cannot be read.
std::optional<std::string> read_text(fs::FileSystem& fs, const fs::Path& path);

// Reads a whole text as one record whose fields are all strings, into
// `values` in key order. Any failure gives false; the reasons are not kept.
bool read_strings(std::string_view text, const json::RecordShape& shape, std::string* const* values);

}  // namespace kovra::config::detail
