// The context thread: whatever goes wrong while the configuration is built
// ends the process with status 101 and a message, never with an abort.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "context_thread.hpp"

namespace kovra_desktop::shell {
namespace {

TEST(ContextThreadDeathTest, AFailedBuildEndsTheProcessWithStatus101AndAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    ConfigBuilder build;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {"an error", []() -> kovra::Result<AppConfig> { return kovra::fail_general("no version"); }, "no version"},
      {"a standard exception", []() -> kovra::Result<AppConfig> { throw std::runtime_error("out of luck"); },
       "out of luck"},
      {"anything else thrown", []() -> kovra::Result<AppConfig> { throw 7; }, "an exception of unknown type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(config_on_context_thread(c.build), ::testing::ExitedWithCode(101),
                "thread 'kovra-context' failed: " + c.first_line +
                    "\nthe generated application context failed during its creation\n");
  }
}

}  // namespace
}  // namespace kovra_desktop::shell
