// Tests against the system's credential store. They run only inside
// scripts/with-keyring, whose private keyring they may wipe: elsewhere they
// are skipped, so that a developer's own keyring is never touched.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kovra/credentials.hpp"

namespace kovra::testing {

// Starts and ends every test with no entry in the store.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KOVRA_IN_KEYRING")) GTEST_SKIP() << "needs the private keyring of scripts/with-keyring";
    ASSERT_TRUE(config::system_credentials().remove());
  }
  void TearDown() override {
    if (std::getenv("KOVRA_IN_KEYRING")) (void)config::system_credentials().remove();
  }

  // The store's entry; a store that cannot be read fails the test.
  static std::optional<std::string> stored_token() {
    auto token = config::system_credentials().get();
    EXPECT_TRUE(token) << token.error().message;
    return token ? *token : std::nullopt;
  }
};

}  // namespace kovra::testing
