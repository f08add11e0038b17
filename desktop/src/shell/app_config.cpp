/*
 * Builds the application's fixed description. parse_version turns the version text into three
 * numbers, and app_window fills the window record with its title, sizes, page and icon.
 * run_identifier derives a per-folder bus name from a hash of the folder's resolved path.
 * build_app_config joins these, and the only failure it passes on is a version that does not
 * parse.
 */
#include "app_config.hpp"

#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kovra/bytes.hpp"
#include "kovra/chunker.hpp"

namespace kovra_desktop::shell {

kovra::Result<Version> parse_version(std::string_view text) {
  unsigned parts[3] = {};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    auto end = i < 2 ? rest.find('.') : rest.size();
    std::string_view digits = rest.substr(0, end);
    bool leading_zero = digits.size() > 1 && digits[0] == '0';
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    if (end == std::string_view::npos || digits.empty() || leading_zero || ec != std::errc() ||
        ptr != digits.data() + digits.size()) {
      return kovra::fail_general(fmt::format("invalid version {}", text));
    }
    // After patch nothing is left; after major or minor the text resumes just past the dot.
    rest = i < 2 ? rest.substr(end + 1) : std::string_view();
  }
  return Version{parts[0], parts[1], parts[2]};
}

WindowSpec app_window() {
  WindowSpec window;
  window.title = "Kovra \u2014 Build Distribution";
  window.width = 1280;
  window.height = 820;
  window.min_width = 900;
  window.min_height = 620;
  window.page = "/index.html";
  window.icon = "/icons/icon.png";
  return window;
}

std::string run_identifier(const kovra::fs::Path& folder) {
  if (folder.empty()) return "";
  std::error_code ec;
  // canonical resolves links but needs the folder to exist; otherwise only "." and ".." parts are
  // removed, without touching the disk.
  kovra::fs::Path path = std::filesystem::canonical(folder, ec);
  if (ec) path = folder.lexically_normal();
  // Only the first 16 characters of the formatted hash are kept, so the name is the identifier,
  // ".u", then those 16 characters.
  auto digest = kovra::chunker::ChunkHash::of(kovra::as_bytes(path.native())).fmt().substr(0, 16);
  return fmt::format("{}.u{}", kAppIdentifier, digest);
}

kovra::Result<AppConfig> build_app_config() {
  auto version = parse_version("0.1.0");
  if (!version) return std::unexpected(version.error());
  AppConfig config;
  config.product_name = "Kovra";
  config.version = *version;
  config.package_name = "kovra-desktop";
  config.identifier = std::string(kAppIdentifier);
  config.window = app_window();
  return config;
}

}  // namespace kovra_desktop::shell
