// The system's part of a message is English whatever locale the process
// runs in: the desktop's takes its locale from the environment, where the
// system's own texts come in the user's language and character set.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kovra/error.hpp"
#include "kovra/fs.hpp"
#include "kovra/text.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

// Locales made for the test (with the system's localedef, from Debian's
// `locales`), so that none need be installed on the machine.
class LocaleTest : public ::testing::Test {
 protected:
  void TearDown() override { std::setlocale(LC_ALL, "C"); }

  // Makes `name` ("fr_FR.ISO-8859-1") and takes it for the whole process.
  void use_locale(const std::string& name) {
    const std::size_t dot = name.find('.');
    const std::string command = "localedef -i " + name.substr(0, dot) + " -f " + name.substr(dot + 1) + " '" +
                                (locales_ / name).string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_NE(std::setlocale(LC_ALL, name.c_str()), nullptr) << name;
  }

  testing::TempDir temp_;
  std::filesystem::path locales_ = temp_ / "locales";
  testing::ScopedEnv locpath_{"LOCPATH", locales_.string()};
};

TEST_F(LocaleTest, TheSystemsTextsAreEnglishAndUtf8InEveryLocale) {
  std::filesystem::create_directories(locales_);
  for (const char* name : {"fr_FR.ISO-8859-1", "tr_TR.ISO-8859-9", "de_DE.UTF-8"}) {
    SCOPED_TRACE(name);
    use_locale(name);
    // The locale is in force: the system's own text is not English.
    ASSERT_STRNE(std::strerror(EPERM), "Operation not permitted");
    EXPECT_EQ(os_message(EPERM), "Operation not permitted");
    EXPECT_EQ(Error::os(ENOTDIR).message, "Not a directory");
    EXPECT_EQ(os_message(100000), "Unknown error 100000");
    auto missing = fs::real().open_read(temp_ / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("No such file or directory")) << missing.error().message;
    EXPECT_TRUE(is_valid_utf8(missing.error().message));
  }
}

}  // namespace
}  // namespace kovra
