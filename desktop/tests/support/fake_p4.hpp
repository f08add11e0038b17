// A stand-in for the Perforce tool: a script named "p4" first on PATH that
// answers the info, tickets, set and login runs from fixture files and
// records every run. It refuses (exit 97) a run that carries a ticket or
// "-P" on its command line, so such a run never succeeds.
//
// It reads P4PORT, P4USER, P4PASSWD and P4CHARSET as p4 ranks them: "-p"
// and "-u" first, then a P4CONFIG file found from the working folder
// upwards, then the environment (a variable set empty counts), then the
// enviro file that `p4 set` writes. Without any, the server is
// "perforce:1666".
//
// Each recorded run is one line: the arguments joined by spaces, then
// " P4PASSWD={value}" when that is in its environment and " KOVRA_TOKEN!"
// when that is.
//
// Threads: one FakeP4 per test, made and used on the test's thread; it
// changes PATH, the environment and the working folder for its life, so no
// two may live at once. Runs of the script may come from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/http_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kovra_desktop::testing {

class FakeP4 {
 public:
  // `installed` false puts an empty folder on PATH instead: no p4 at all.
  explicit FakeP4(bool installed = true);
  ~FakeP4();
  FakeP4(const FakeP4&) = delete;
  FakeP4& operator=(const FakeP4&) = delete;

  // The answer of one run ("info", "tickets", or "print" for `login -p`):
  // its standard output, exit status and standard error.
  void answer(const std::string& run, const std::string& out, int status = 0, const std::string& err = "");
  // Before its answer, that run then prints `line` over and over for
  // `bytes` bytes on its standard output ("out") or standard error ("err").
  void flood(const std::string& run, const std::string& stream, std::size_t bytes, const std::string& line);
  // "{user} {ticket}" lines (any server) or "{server} {user} {ticket}"
  // lines (the server exactly as the run names it) that `login -s` accepts
  // when P4PASSWD is set, from wherever.
  void live_tickets(const std::string& lines);
  // Users whose own session `login -s` accepts when no P4PASSWD is set.
  void sessions(const std::string& lines);
  // "NAME=value" lines of the enviro file (what `p4 set NAME=value` keeps).
  void enviro(const std::string& lines);
  // A P4CONFIG file ".p4config" with these "NAME=value" lines, two folders
  // above the working folder, which this object changes to for its life;
  // P4CONFIG names the file.
  void config_file(const std::string& lines);
  // The server then refuses a run whose P4CHARSET is not `charset`.
  void unicode_server(const std::string& charset);
  // Every run then sleeps, in a child of its own, until it is killed.
  void hang();

  std::vector<std::string> runs() const;
  // The process ids the hanging run wrote (the script's and its sleeper's).
  std::vector<int> hung_pids() const;

 private:
  kovra::testing::TempDir dir_;
  std::optional<kovra::testing::ScopedEnv> path_;
  std::optional<kovra::testing::ScopedEnv> fixture_;
  // None of the machine's own p4 settings reach the fake.
  kovra::testing::ScopedEnv enviro_file_;
  kovra::testing::ScopedEnv config_name_{"P4CONFIG", std::nullopt};
  kovra::testing::ScopedEnv charset_{"P4CHARSET", std::nullopt};
  kovra::testing::ScopedEnv client_{"P4CLIENT", std::nullopt};
  std::optional<std::filesystem::path> left_folder_;
};

}  // namespace kovra_desktop::testing
