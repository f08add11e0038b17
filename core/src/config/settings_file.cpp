/*
 * Reads and writes the build root kept in settings.json in the user folder, as a JSON record with
 * one build_root field. Saving rejects empty or NUL-holding input, makes a relative root absolute
 * against the working directory, checks it is valid UTF-8 and then replaces the file. Loading
 * gives none for a missing file, a parse failure, an empty value or a NUL.
 */
#include <system_error>

#include "folder.hpp"
#include "kovra/config.hpp"
#include "kovra/json_fields.hpp"
#include "kovra/text.hpp"

namespace kovra::config {
namespace {

constexpr json::Layout<1> settings_layout{"struct Settings", "struct Settings with 1 element", {{{"build_root"}}}};

std::string settings_text(const std::string& build_root) {
  json::Writer writer(json::Style::pretty);
  json::write_record(writer, settings_layout, build_root);
  return writer.take();
}

// Any failure gives none; the reasons are not kept.
std::optional<std::string> read_build_root(std::string_view text) {
  auto root = json::read_all<std::string>(text, [](json::Reader& reader) -> Result<std::string> {
    std::string value;
    KOVRA_TRY(json::read_record(reader, settings_layout, value));
    return value;
  });
  if (!root) return std::nullopt;
  return std::move(*root);
}

}  // namespace

// Neither normalised nor checked: the root is kept as the user gave it.
Result<fs::Path> absolute_build_root(std::string_view text) {
  // Example: "out" with working directory /home/a gives /home/a/out, while "/srv/b" is returned
  // unchanged.
  if (text.starts_with('/')) return fs::Path(text);
  std::error_code ec;
  fs::Path cwd = std::filesystem::current_path(ec);
  // A working directory that cannot be read is reported as an OS error on ".".
  if (ec) return fail(fs::os_error(ec.value(), "."));
  return cwd / fs::Path(text);
}

std::optional<fs::Path> settings_path(const Options& options) {
  return detail::file_in_folder(options, "settings.json");
}

std::optional<fs::Path> load_build_root(const Options& options) {
  auto file = settings_path(options);
  if (!file) return std::nullopt;
  auto text = detail::read_text(detail::file_system(options), *file);
  if (!text) return std::nullopt;
  auto root = read_build_root(*text);
  // A root holding NUL would name the folder cut short at it.
  if (!root || root->empty() || root->find('\0') != std::string::npos) return std::nullopt;
  return fs::Path(*root);
}

Result<fs::Path> save_build_root(std::string_view build_root, const Options& options) {
  if (build_root.empty()) return fail_general("build root cannot be empty");
  if (build_root.find('\0') != std::string_view::npos) return fail_general("build root cannot contain a NUL character");
  auto root = absolute_build_root(build_root);
  if (!root) return fail(std::move(root).error());
  auto file = settings_path(options);
  if (!file) return fail_general("no home directory");
  fs::FileSystem& fs = detail::file_system(options);
  KOVRA_TRY(fs.create_dirs(file->parent_path()));
  // Checked after the root is made absolute, because the working directory joined in may itself
  // hold invalid bytes.
  if (!is_valid_utf8(root->native())) return fail_general("path contains invalid UTF-8 characters");
  // Unlike the login file's 0600, a new settings file gets the ordinary mode 0666.
  KOVRA_TRY(fs::replace_file(fs, *file, as_bytes(settings_text(root->native())), 0666));
  return *file;
}

}  // namespace kovra::config
