/*
 * Table-driven checks of the rules that turn build-server names into checkout folders: one safe
 * folder name, the lowered build id, splitting a path below the build root or at its own name, the
 * full checkout path, and comparing paths. Each case prints its input when it fails. The
 * CheckoutPathAt cases also tie the builder to the splitters: the folder built for a name must
 * split back into the same root and plain names.
 */
#include "model/checkout_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/checkout.hpp"

namespace kovra_desktop {
namespace {

// Spaces, slashes, backslashes and colons become '_', each non-ASCII character becomes one '_',
// underscores and spaces at the ends are trimmed, and an empty, '.' or '..' result becomes
// "unnamed"; '...' and '..x' are kept.
TEST(PathSegment, MakesOneSafeFolderName) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Nightly Build", "Nightly_Build"},
      {"win64/x86", "win64_x86"},
      {"../etc", "etc"},
      {"..", "unnamed"},
      {"", "unnamed"},
      {"   ", "unnamed"},
      {"Caf\xC3\xA9", "Caf"},
      {"_.x._", ".x."},
      {"a\\b:c", "a_b_c"},
      {"\xE3\x80\x80live\xC2\xA0", "live"},    // ideographic and no-break spaces trimmed
      {"x\xE6\x97\xA5\xE6\x9C\xACy", "x__y"},  // two characters of three bytes become two '_'
      {"v1.2-rc_3", "v1.2-rc_3"},
      // What would be left names the folder itself or the one above.
      {"_.._", "unnamed"},
      {"/../", "unnamed"},
      {":..:", "unnamed"},
      {"_._", "unnamed"},
      {"*.*", "unnamed"},
      {"/./", "unnamed"},
      {" _.._ ", "unnamed"},
      {"_..._", "..."},
      {"_..x_", "..x"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_segment(c.in), c.out) << c.in;
}

// Only an exact "build:" prefix followed by exactly 32 hex characters is lowered; 33 characters, a
// leading space or a short id stay as given.
TEST(CanonicalName, LowersThePinnedCopysId) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"build:0123456789ABCDEF0123456789AbCdEf", "build:" + id},
      {"build:" + id, "build:" + id},
      {"build:ABC", "build:ABC"},  // not an id: as given
      {"build:0123456789ABCDEF0123456789ABCDEFF", "build:0123456789ABCDEF0123456789ABCDEFF"},
      {" build:0123456789ABCDEF0123456789ABCDEF", " build:0123456789ABCDEF0123456789ABCDEF"},
      {"Nightly", "Nightly"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_name(c.in), c.out) << c.in;
}

// The root is trimmed and may end in '/'; the path needs at least one component below it, none
// empty, '.' or '..', and "/root" is not below "/r" because whole components are compared. path()
// rebuilds the exact input.
TEST(PlaceBelowRoot, SplitsOnlyPathsStrictlyBelowTheRoot) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string root, path;
    std::optional<Names> names;  // none: refused
  };
  const Case cases[] = {
      {"/r", "/r/g/p/s", Names{"g", "p", "s"}},
      {"  /r ", "/r/g/p/builds/0123abcd", Names{"g", "p", "builds", "0123abcd"}},
      {"/r/", "/r/g/p/s", Names{"g", "p", "s"}},
      {"/", "/g/p/s", Names{"g", "p", "s"}},
      {"rel", "rel/g", Names{"g"}},
      {"/r", "/r", std::nullopt},
      {"/r", "/r/", std::nullopt},
      {"/r", "/r/../../bin", std::nullopt},
      {"/r", "/r/g/../s", std::nullopt},
      {"/r", "/r/././.", std::nullopt},
      {"/r", "/r/g//s", std::nullopt},
      {"/r", "/root/g/p/s", std::nullopt},
      {"/r", "/other/g/p/s", std::nullopt},
      {"  ", "/g/p/s", std::nullopt},
  };
  for (const Case& c : cases) {
    auto place = place_below_root(c.root, c.path);
    ASSERT_EQ(place.has_value(), c.names.has_value()) << c.root << " " << c.path;
    if (!place) continue;
    EXPECT_EQ(place->names, *c.names) << c.path;
    EXPECT_EQ(place->path().native(), c.path) << c.path;
  }
}

// Below the current root the split is place_below_root's; elsewhere the
// checkout's own name below the folder holding it.
TEST(RecordedPlace, SplitsAnEarlierRootsCheckoutAtItsOwnName) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string root, path;
    std::optional<std::pair<std::string, Names>> place;  // none: refused
  };
  // Outside the current root, and with an empty root, the split is the parent folder and the last
  // name, so "/old//g/p/s" keeps its doubled slash in the root; a trailing slash, '.' or '..' is
  // refused, and a path under the current root that place_below_root refuses does not fall back.
  const Case cases[] = {
      {"/r", "/r/g/p/s", std::pair{"/r", Names{"g", "p", "s"}}},
      {"/new", "/old/g/p/s", std::pair{"/old/g/p", Names{"s"}}},
      {"/new", "/old/g/p/builds/0123abcd", std::pair{"/old/g/p/builds", Names{"0123abcd"}}},
      {"", "/old/g/p/s", std::pair{"/old/g/p", Names{"s"}}},
      {"/new", "/s", std::pair{"/", Names{"s"}}},
      {"/new", "rel/g/p/s", std::pair{"rel/g/p", Names{"s"}}},
      {"/new", "/old//g/p/s", std::pair{"/old//g/p", Names{"s"}}},
      {"/new", "/old/g/p/s/", std::nullopt},
      {"/new", "/old/g/p/../s", std::nullopt},
      {"/new", "/old/g/p/..", std::nullopt},
      {"/new", "/old/./g/p/s", std::nullopt},
      {"/new", "", std::nullopt},
      {"/r", "/r/g/../s", std::nullopt},
  };
  for (const Case& c : cases) {
    auto place = recorded_place(c.root, c.path);
    ASSERT_EQ(place.has_value(), c.place.has_value()) << c.root << " " << c.path;
    if (!place) continue;
    EXPECT_EQ(place->root.native(), c.place->first) << c.path;
    EXPECT_EQ(place->names, c.place->second) << c.path;
  }
}

TEST(CheckoutPathAt, FollowsTheFolderRule) {
  const std::string id = "0123ABCDef4567890123456789abcdef";
  struct Case {
    std::string root, game, platform, name, path;
  };
  // A pinned copy goes under builds/ named by the id's first 8 bytes with their case kept, so
  // "build:0123ABCDef..." gives "0123ABCD"; any prefix other than exactly "build:" makes an
  // ordinary sanitized name.
  const Case cases[] = {
      {"/r", "Space Game", "win64", "nightly", "/r/Space_Game/win64/nightly"},
      {"  /r  ", "g", "p", "live", "/r/g/p/live"},
      {"rel/root", "g", "p", "live", "rel/root/g/p/live"},
      {"/r", "", "p", "live", "/r/unnamed/p/live"},
      {"/r", "g", "p", "build:" + id, "/r/g/p/builds/0123ABCD"},
      {"/r", "g", "p", "build:", "/r/g/p/builds/unnamed"},
      {"/r", "g", "p", "build:abc", "/r/g/p/builds/abc"},
      {"/r", "g", "p", " build:x", "/r/g/p/build_x"},
      {"/r", "g", "p", "Build:x", "/r/g/p/Build_x"},
      // Bytes 8 and 9 are one two-byte character: cut before it.
      {"/r", "g", "p", "build:abcdefg\xC3\xA9zz", "/r/g/p/builds/abcdefg"},
      {"/r", "g", "p", "build:abcdefgh\xC3\xA9", "/r/g/p/builds/abcdefgh"},
      // The pinned copies' folder and other checkouts' staging folders
      // are never a stream's folder.
      {"/r", "g", "p", "builds", "/r/g/p/builds_"},
      {"/r", "g", "p", " builds ", "/r/g/p/builds_"},
      {"/r", "g", "p", "nightly.kovra-staging", "/r/g/p/nightly.kovra-staging_"},
      {"/r", "g", "p", "builds2", "/r/g/p/builds2"},
      {"/r", "g", "p", "kovra-staging", "/r/g/p/kovra-staging"},
      // Names a build server chose never leave the root nor name it.
      {"/r", "_.._", "_.._", "bin", "/r/unnamed/unnamed/bin"},
      {"/r", "_._", "_._", "_._", "/r/unnamed/unnamed/unnamed"},
      {"/r", "g", "p", "build:_.._", "/r/g/p/builds/unnamed"},
  };
  for (const Case& c : cases) {
    auto path = checkout_path_at(c.root, c.game, c.platform, c.name);
    ASSERT_TRUE(path) << c.name << ": " << path.error().message;
    EXPECT_EQ(path->native(), c.path) << c.name;
    // The same folder as the root and the plain names below it.
    auto place = checkout_place_at(c.root, c.game, c.platform, c.name);
    ASSERT_TRUE(place) << c.name;
    EXPECT_TRUE(kovra::plain_names(place->names)) << c.name;
    auto split = place_below_root(c.root, c.path);
    ASSERT_TRUE(split) << c.name;
    EXPECT_EQ(place->root, split->root) << c.name;
    EXPECT_EQ(place->names, split->names) << c.name;
  }
}

// A root of only whitespace counts as missing, like an empty one.
TEST(CheckoutPathAt, NeedsABuildRoot) {
  for (std::string root : {"", "   ", "\t\n"}) {
    auto path = checkout_path_at(root, "g", "p", "build:x");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, "choose a build root first");
  }
}

// Doubled slashes, a trailing slash and an inner '.' do not matter, but '..' is not resolved, case
// matters, and a leading './' is kept, so "./r/g" differs from "r/g".
TEST(SamePath, ComparesComponents) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"/r/g/p/s", "/r/g/p/s", true},  {"/r//g/p/s", "/r/g/p/s", true},
      {"/r/g/p/s/", "/r/g/p/s", true}, {"/r/./g/p/s", "/r/g/p/s", true},
      {"./r/g", "./r/g", true},        {"./r/g", "r/g", false},
      {"/r/g/p/s", "r/g/p/s", false},  {"/r/g/../g/p/s", "/r/g/p/s", false},
      {"/r/g/p/S", "/r/g/p/s", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace kovra_desktop
