#include <system_error>

#include "folder.hpp"
#include "kovra/config.hpp"
#include "kovra/text.hpp"

namespace kovra::config {
namespace {

constexpr json::Field settings_fields[] = {{"build_root"}};
constexpr json::RecordShape settings_shape{"struct Settings", "struct Settings with 1 element", settings_fields};

std::string settings_text(const std::string& build_root) {
  json::Writer writer(json::Style::pretty);
  writer.begin_object().key("build_root").string(build_root).end_object();
  return writer.take();
}

}  // namespace

// Neither normalised nor checked: the root is kept as the user gave it.
Result<fs::Path> absolute_build_root(std::string_view text) {
  if (text.starts_with('/')) return fs::Path(text);
  std::error_code ec;
  fs::Path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(Error::os(ec.value()));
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
  std::string root;
  std::string* const values[] = {&root};
  if (!detail::read_strings(*text, settings_shape, values) || root.empty()) return std::nullopt;
  return fs::Path(root);
}

Result<fs::Path> save_build_root(std::string_view build_root, const Options& options) {
  if (build_root.empty()) return fail_general("build root cannot be empty");
  auto root = absolute_build_root(build_root);
  if (!root) return fail(std::move(root).error());
  auto file = settings_path(options);
  if (!file) return fail_general("no home directory");
  fs::FileSystem& fs = detail::file_system(options);
  KOVRA_TRY(fs.create_dirs(file->parent_path()));
  if (!is_valid_utf8(root->native())) return fail_general("path contains invalid UTF-8 characters");
  KOVRA_TRY(fs.write_file(*file, as_bytes(settings_text(root->native())), 0666));
  return *file;
}

}  // namespace kovra::config
