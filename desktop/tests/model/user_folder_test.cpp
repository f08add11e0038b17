// One run per per-user folder: the claim on ~/.kovra.
#include "model/user_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "test_host.hpp"

namespace kovra_desktop {
namespace {

using testing::TestHome;

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(UserFolder, OneRunHoldsTheFolderUntilItLetsGo) {
  TestHome home;
  auto first = claim_user_folder(home.options());
  ASSERT_TRUE(first.lock);
  EXPECT_FALSE(first.held_elsewhere);
  EXPECT_EQ(first.digest.size(), 16u);
  const auto made = names_in(home.kovra_dir());

  // Another claim, in this process as in another, finds the folder held
  // and writes nothing there.
  auto second = claim_user_folder(home.options());
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.held_elsewhere);
  EXPECT_EQ(second.digest, first.digest);
  EXPECT_EQ(names_in(home.kovra_dir()), made);

  // The folder by another spelling of its path is the same folder.
  auto spelled = home.options();
  spelled.home_dir = [&] { return std::optional<kovra::fs::Path>(home.home() / "." / ""); };
  auto again = claim_user_folder(spelled);
  EXPECT_TRUE(again.held_elsewhere);
  EXPECT_EQ(again.digest, first.digest);

  first.lock.reset();
  auto third = claim_user_folder(home.options());
  EXPECT_TRUE(third.lock);
  EXPECT_FALSE(third.held_elsewhere);
}

TEST(UserFolder, FoldersOfOtherHomesAreHeldApart) {
  TestHome one, two;
  auto first = claim_user_folder(one.options());
  auto second = claim_user_folder(two.options());
  EXPECT_TRUE(first.lock && second.lock);
  EXPECT_NE(first.digest, second.digest);
}

TEST(UserFolder, WithoutAHomeTheRunGoesOnUnheld) {
  kovra::config::Options no_home;
  no_home.home_dir = [] { return std::optional<kovra::fs::Path>(); };
  auto claim = claim_user_folder(no_home);
  EXPECT_FALSE(claim.lock);
  EXPECT_FALSE(claim.held_elsewhere);
  EXPECT_EQ(claim.digest, "");
}

}  // namespace
}  // namespace kovra_desktop
