// The search for a Perforce user and ticket, and the runs of the tool,
// against the fake p4 on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "fake_p4.hpp"
#include "p4.hpp"
#include "support/env.hpp"
#include "support/http_fixture.hpp"

namespace kovra_desktop {
namespace {

using kovra::testing::ScopedEnv;
using testing::FakeP4;

std::string hex(std::size_t length, char digit = 'a') { return std::string(length, digit); }

// t16 and t128 lie at the shortest and longest lengths the search tries as tickets; ta and tb are
// 16-digit tickets that belong to ann and bob in the cases.
const std::string t16 = hex(16, 'b');
const std::string t128 = hex(128, 'C');
const std::string ta = "0123456789ABCDEF";  // ann's
const std::string tb = "fedcba9876543210";  // bob's

// The search's error when no ticket or session is accepted, shared by several cases.
std::string no_live = "no live Perforce ticket — run `p4 login` and retry";

// The variables the search reads, cleared unless a case sets them.
struct Env {
  // P4PASSWD starts unset, so any P4PASSWD in a log line came from the search. KOVRA_TOKEN is set,
  // so a run that let it through would log a trailing " KOVRA_TOKEN!", and no expected run does.
  ScopedEnv user, port, password, token;
  Env(std::optional<std::string> p4user, std::optional<std::string> p4port)
      : user("P4USER", std::move(p4user)),
        port("P4PORT", std::move(p4port)),
        password("P4PASSWD", std::nullopt),
        token("KOVRA_TOKEN", "desktop-secret") {}
};

// Each case checks the result and also the exact list of p4 runs, so an extra, missing or
// reordered run fails as surely as a wrong ticket.
TEST(P4Credentials, SearchOverToolOutputs) {
  // live holds "{user} {ticket}" pairs that login -s accepts with P4PASSWD, and sessions holds
  // users it accepts without one. print is what login -p writes, and runs carries "-p PORT" only
  // when P4PORT is set.
  struct Case {
    std::string name;
    std::optional<std::string> p4user, p4port;
    std::optional<std::string> info;     // its output; none: the run fails
    std::optional<std::string> tickets;  // its output; none: fails with "  expired \n"
    std::string live, sessions, print;
    bool installed;
    std::string want;  // "{user} {ticket}", or the error text
    std::vector<std::string> runs;
  };
  // Tracing the second case: P4USER is empty, so info runs, and its "*unknown*" and blank names
  // are skipped, giving carl. carl's ticket ta is not in live, so it is rejected, and bob's tb is
  // tried next and accepted.
  const Case cases[] = {
      {"wanted user first, whatever its letter case, named as the tickets line writes it",
       "ann", "perforce:1666", std::nullopt,
       "perforce:1666 (bob) " + tb + "\nperforce:1666 (ANN) " + ta + "\n",
       "bob " + tb + "\nANN " + ta + "\n", "", "", true,
       "ANN " + ta,
       {"-p perforce:1666 tickets", "-p perforce:1666 -u ANN login -s P4PASSWD=" + ta}},
      {"empty P4USER: the user from info, past a *unknown* and an empty one",
       "", "perforce:1666",
       "... userName *unknown*\n... userName   \r\n... userName carl\r\n... userName dora\n",
       "perforce:1666 (bob) " + tb + "\r\nperforce:1666 (carl) " + ta + "\r\n",
       "bob " + tb + "\n", "", "", true,
       "bob " + tb,
       {"-p perforce:1666 -Ztag info", "-p perforce:1666 tickets",
        "-p perforce:1666 -u carl login -s P4PASSWD=" + ta, "-p perforce:1666 -u bob login -s P4PASSWD=" + tb}},
      {"no wanted user: output order, and no session of its own tried",
       std::nullopt, std::nullopt, std::nullopt,
       "a:1 (bob) " + tb + "\nb:2 (ann) " + ta + "\nc:3 (eve) " + t16,
       "", "bob\nann\n", "", true,
       no_live,
       {"-Ztag info", "tickets", "-u bob login -s P4PASSWD=" + tb, "-u ann login -s P4PASSWD=" + ta,
        "-u eve login -s P4PASSWD=" + t16}},
      {"tickets of 16 and 128 digits are tried; 15, 129, a non-hex digit and no user in parentheses are not",
       "ann", "p:1", std::nullopt,
       "p:1 (ann) " + hex(15) + "\np:1 (ann) " + hex(129) + "\np:1 (ann) " + hex(15) + "g\np:1 ann " + t16 +
           "\np:1 () " + t16 + "\np:1 (ann) " + t16 + "\np:1 (ann) " + t128 + "\n",
       "", "", "", true,
       no_live,
       {"-p p:1 tickets", "-p p:1 -u ann login -s P4PASSWD=" + t16, "-p p:1 -u ann login -s P4PASSWD=" + t128,
        "-p p:1 -u ann login -s"}},
      {"no live ticket: the wanted user's session, and the last ticket that login -p prints",
       "ann", "1666", std::nullopt, "localhost:1666 (ann) " + tb + "\n",
       "", "ann\n", "Enter password:\n" + ta + "\n  " + t16 + "  \n\n", true,
       "ann " + t16,
       {"-p 1666 tickets", "-p 1666 -u ann login -s P4PASSWD=" + tb, "-p 1666 -u ann login -s",
        "-p 1666 -u ann login -p"}},
      {"login -p printing no ticket",
       "ann", "p:1", std::nullopt, "", "", "ann\n", "User ann logged in.\n", true,
       no_live,
       {"-p p:1 tickets", "-p p:1 -u ann login -s", "-p p:1 -u ann login -p"}},
      {"only the tickets of the server in P4PORT are handed out",
       "ann", "ssl:Perforce:1666", std::nullopt,
       "other:1666 (ann) " + tb + "\nperforce:1666 (ann) " + ta + "\nperforce:1667 (ann) " + t16 + "\n",
       "ann " + tb + "\nann " + t16 + "\n", "", "", true,
       no_live,
       {"-p ssl:Perforce:1666 tickets", "-p ssl:Perforce:1666 -u ann login -s P4PASSWD=" + ta,
        "-p ssl:Perforce:1666 -u ann login -s"}},
      {"without P4PORT, the server address that info reports",
       "ann", std::nullopt, "... serverAddress 1666\n... userName zed\n",
       "perforce:1666 (ann) " + tb + "\nlocalhost:1666 (ann) " + ta + "\n",
       "ann " + ta + "\n", "", "", true,
       "ann " + ta,
       {"-Ztag info", "tickets", "-u ann login -s P4PASSWD=" + ta}},
      {"the tickets run fails: its standard error, trimmed",
       std::nullopt, "p:1", "... userName ann\n", std::nullopt, "", "ann\n", "", true,
       "expired",
       {"-p p:1 -Ztag info", "-p p:1 tickets"}},
      {"no p4 at all",
       "ann", std::nullopt, std::nullopt, "", "", "", "", false,
       "running p4: No such file or directory — is the p4 CLI installed?",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.p4user, c.p4port);
    // A fresh fake per case, so each runs log starts empty and no fixture file carries over.
    FakeP4 p4(c.installed);
    if (c.info)
      p4.answer("info", *c.info);
    else
      p4.answer("info", "", 1, "connect to server failed");
    // The surrounding spaces and newline here come back as just "expired" in the failing-tickets
    // case.
    if (c.tickets)
      p4.answer("tickets", *c.tickets);
    else
      p4.answer("tickets", "", 1, "  expired \n");
    p4.live_tickets(c.live);
    p4.sessions(c.sessions);
    p4.answer("print", c.print);

    auto found = p4_credentials();
    EXPECT_EQ(found ? found->user + " " + found->ticket : found.error().message, c.want);
    EXPECT_EQ(p4.runs(), c.runs);
  }
}

// A zero exit returns standard output with the invalid UTF-8 byte replaced. A nonzero exit ignores
// standard output and returns standard error trimmed at both ends, and an empty standard error
// stays empty.
TEST(P4Command, FailureTexts) {
  Env env(std::nullopt, std::nullopt);
  FakeP4 p4;
  p4.answer("tickets", "some\xff output\n", 0);
  EXPECT_EQ(p4_command(std::vector<std::string>{"tickets"}), "some\xEF\xBF\xBD output\n");
  p4.answer("tickets", "ignored", 3, "\n  Perforce client error:\n\tConnect to server failed.  \n");
  auto failed = p4_command(std::vector<std::string>{"tickets"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Perforce client error:\n\tConnect to server failed.");
  p4.answer("tickets", "", 1, "");
  failed = p4_command(std::vector<std::string>{"tickets"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "");
}

// Whether a process runs (a zombie left to an init that does not reap counts
// as gone).
bool alive(int pid) {
  // The state letter follows ") " after the command name, which is searched from the right because
  // the name may itself hold ')'. A missing file reads as empty, so a reaped process counts as
  // gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The fake records its own pid and its sleeper's. Both must be gone within 200 polls of 10 ms, so
// stopping the run must reach the child the script started, not the script alone.
TEST(P4Command, RunPastItsLimitIsStoppedWithWhatItStarted) {
  Env env(std::nullopt, std::nullopt);
  FakeP4 p4;
  p4.answer("tickets", "");
  p4.hang();
  // Long enough for the fake to start its child on a loaded machine.
  auto run = p4_command(std::vector<std::string>{"tickets"}, std::nullopt, std::chrono::milliseconds(3000));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "p4 did not finish within 3 s and was stopped");
  const auto pids = p4.hung_pids();
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) {
    for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(pid)) << pid;
  }

  // A search whose runs all hang fails on the tickets run's time limit.
  auto found = p4_credentials(std::chrono::milliseconds(200));
  ASSERT_FALSE(found);
  // Whole seconds print as seconds (3000 ms gives "3 s"), and other limits as milliseconds.
  EXPECT_EQ(found.error().message, "p4 did not finish within 200 ms and was stopped");
}

// The first run passes ta, which takes P4PASSWD's place and matches live. The second passes none,
// so the inherited "from-desktop" reaches the tool, matches no live line and fails; because
// P4PASSWD is set, the session list is not consulted.
TEST(P4Command, DesktopTokenNeverReachesTheTool) {
  // Env sets KOVRA_TOKEN; P4PASSWD of the desktop is replaced, not doubled.
  Env env(std::nullopt, std::nullopt);
  ScopedEnv inherited("P4PASSWD", "from-desktop");
  FakeP4 p4;
  p4.sessions("ann\n");
  p4.live_tickets("ann " + ta + "\n");
  EXPECT_TRUE(p4_command(std::vector<std::string>{"-u", "ann", "login", "-s"}, ta));
  EXPECT_FALSE(p4_command(std::vector<std::string>{"-u", "ann", "login", "-s"}));
  EXPECT_EQ(p4.runs(), (std::vector<std::string>{"-u ann login -s P4PASSWD=" + ta,
                                                 "-u ann login -s P4PASSWD=from-desktop"}));
}

TEST(P4Tickets, ServerPartsAndAddresses) {
  // Spaces around the line and inside the parentheses are trimmed, and the user keeps its letter
  // case.
  auto parsed = parse_ticket_line(" perforce:1666  ( Ann ) " + ta + " ");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (P4Ticket{"perforce:1666", "Ann", ta}));

  // ssl: and tcp: prefixes and host letter case are ignored, and a bare port matches only
  // localhost. A different host or port never matches.
  struct Case {
    std::string ticket_server, address;
    bool same;
  } cases[] = {
      {"perforce:1666", "perforce:1666", true},   {"perforce:1666", "ssl:PERFORCE:1666", true},
      {"ssl:perforce:1666", "tcp:perforce:1666", true}, {"localhost:1666", "1666", true},
      {"perforce:1666", "perforce:1667", false},  {"perforce:1666", "1666", false},
      {"perforce2:1666", "perforce:1666", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_p4_server(c.ticket_server, c.address), c.same) << c.ticket_server << " / " << c.address;
}

}  // namespace
}  // namespace kovra_desktop
