// A stand-in for the Perforce tool: a script named "p4" first on PATH that
// answers the info, tickets and login runs from fixture files and records
// every run. It refuses (exit 97) a run that carries a ticket or "-P" on
// its command line, so such a run never succeeds.
//
// Each recorded run is one line: the arguments joined by spaces, then
// " P4PASSWD={value}" when that is in its environment and " KOVRA_TOKEN!"
// when that is.
#pragma once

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

  // The answer of one run ("info", "tickets", or "print" for `login -p`):
  // its standard output, exit status and standard error.
  void answer(const std::string& run, const std::string& out, int status = 0, const std::string& err = "");
  // "{user} {ticket}" lines that `-u {user} login -s` with P4PASSWD accepts.
  void live_tickets(const std::string& lines);
  // Users whose own session `-u {user} login -s` without a ticket accepts.
  void sessions(const std::string& lines);
  // Every run then sleeps, in a child of its own, until it is killed.
  void hang();

  std::vector<std::string> runs() const;
  // The process ids the hanging run wrote (the script's and its sleeper's).
  std::vector<int> hung_pids() const;

 private:
  kovra::testing::TempDir dir_;
  std::optional<kovra::testing::ScopedEnv> path_;
  std::optional<kovra::testing::ScopedEnv> fixture_;
};

}  // namespace kovra_desktop::testing
