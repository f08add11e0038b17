// The embedded page table: lookups, and the version of the configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app_config.hpp"
#include "pages.hpp"
#include "support/temp_dir.hpp"

namespace kovra_desktop::pages {
namespace {

// The file is read as raw bytes, so the comparison with the embedded body is byte for byte.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each regular file must be found under "/" plus its relative path with forward slashes;
// ui/icons/icon.png gives "/icons/icon.png".
TEST(Pages, EveryFileOfThePageFolderIsEmbeddedUnderItsKey) {
  const std::filesystem::path ui = std::filesystem::path(KOVRA_DESKTOP_DIR) / "ui";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/" + std::filesystem::relative(entry.path(), ui).generic_string();
    // Skips any path with a component that starts with a dot, such as "/.keep" or "/a/.b/c".
    if (key.find("/.") != std::string::npos) continue;
    const EmbeddedFile* file = find(key);
    ASSERT_NE(file, nullptr) << key;
    auto served = serve(key);
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(served->body, read(entry.path())) << key;
    // Only HTML pages carry a policy; every other content type is served without one.
    EXPECT_EQ(served->policy.has_value(), file->content_type == "text/html") << key;
    ++seen;
  }
  // Keeps an empty or misplaced folder from passing without a single file being checked.
  EXPECT_GT(seen, 0u);
}

// Lookups match the key exactly. Case, a missing leading slash, extra slashes, a trailing slash
// and ".." segments all miss.
TEST(Pages, OnlyExactKeysAreFound) {
  for (const char* key : {"", "/", "icons/icon.png", "/icons/icon.PNG", "/icons/icon.png/", "//icons/icon.png",
                          "/icons/../icons/icon.png", "/zzz"}) {
    EXPECT_EQ(find(key), nullptr) << key;
    EXPECT_FALSE(serve(key)) << key;
  }
  EXPECT_NE(find("/icons/icon.png"), nullptr);
}

TEST(Pages, ThePolicyAddsTheScriptDirectiveToTheConfiguredText) {
  EXPECT_EQ(kConfiguredPolicy.size(), 52u);
  std::string expected = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
  if (!script_hash().empty()) {
    EXPECT_EQ(script_hash().size(), 53u);
    expected += " " + std::string(script_hash());
  }
  EXPECT_EQ(policy(), expected);
}

TEST(Pages, TheWindowIconIsA512PixelRgbaImage) {
  const EmbeddedFile* icon = find(shell::app_window().icon);
  ASSERT_NE(icon, nullptr);
  auto png = contents(*icon);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 33u);
  // be32 reads four bytes at `at` as a big-endian number, the way PNG stores its header fields.
  // For example, bytes 00 00 02 00 give 512. Each byte goes through unsigned char first, so a high
  // byte cannot sign-extend.
  auto be32 = [&](std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*png)[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  };
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 512u);  // width
  EXPECT_EQ(be32(20), 512u);  // height
  EXPECT_EQ((*png)[24], 8);   // bits per channel
  EXPECT_EQ((*png)[25], 6);   // red, green, blue, alpha
}

// Only three dot-separated decimal numbers parse. A leading zero, a sign, an empty part, a fourth
// part or any trailing character fails; "01.2.3" fails on its leading zero.
TEST(AppConfig, VersionsParseOnlyAsThreeDecimalNumbers) {
  auto version = shell::parse_version("0.1.0");
  ASSERT_TRUE(version);
  EXPECT_EQ(std::tie(version->major, version->minor, version->patch), std::make_tuple(0u, 1u, 0u));
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "-1.2.3", "1.2.3 "}) {
    EXPECT_FALSE(shell::parse_version(bad)) << bad;
  }
  auto config = shell::build_app_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->window.title.size(), 28u);
}

// The window tests and a second start find a run by this name: the digest
// is of the folder's real path.
TEST(AppConfig, EachPerUserFolderNamesItsOwnRunOnTheSessionBus) {
  kovra::testing::TempDir dir;
  std::filesystem::create_directories(dir / "home" / ".kovra");
  // The symlink gives a second spelling of the same folder. The "." and trailing-slash spelling
  // differs only in text, and both must yield the name of the direct spelling.
  std::filesystem::create_directory_symlink(dir / "home", dir / "link");
  const std::string name = shell::run_identifier(dir / "home" / ".kovra");
  EXPECT_TRUE(name.starts_with("dev.kovra.desktop.u")) << name;
  // The name is the fixed prefix followed by exactly 16 characters.
  EXPECT_EQ(name.size(), std::string("dev.kovra.desktop.u").size() + 16);
  for (const auto& spelled : {dir / "link" / ".kovra", dir / "home" / "." / ".kovra" / ""}) {
    EXPECT_EQ(shell::run_identifier(spelled), name) << spelled;
  }
  std::filesystem::create_directories(dir / "other" / ".kovra");
  EXPECT_NE(shell::run_identifier(dir / "other" / ".kovra"), name);
  // An empty path gives an empty name rather than a digest.
  EXPECT_EQ(shell::run_identifier({}), "");
}

}  // namespace
}  // namespace kovra_desktop::pages
