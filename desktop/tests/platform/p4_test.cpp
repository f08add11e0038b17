// The search for a Perforce user and ticket, and the runs of the tool,
// against the fake p4 on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "fake_p4.hpp"
#include "platform/p4.hpp"
#include "support/env.hpp"
#include "support/http_fixture.hpp"

namespace kovra_desktop {
namespace {

using kovra::testing::ScopedEnv;
using testing::FakeP4;

// Builds a text of one repeated character; with the default 'a' it is a run of hex digits whose
// length alone decides whether it passes as a ticket.
std::string hex(std::size_t length, char digit = 'a') { return std::string(length, digit); }

const std::string t16 = hex(16, 'b');
// Upper-case digits count as hex. t128 is the longest length the search tries, as t16 is the
// shortest.
const std::string t128 = hex(128, 'C');
const std::string ta = "0123456789ABCDEF";  // ann's
const std::string tb = "fedcba9876543210";  // bob's

// Compared verbatim, like every error text in these tests.
std::string no_live = "no live Perforce ticket — run `p4 login` and retry";

// A search whose host lookups answer from `hosts` alone, never the network.
P4Search with_hosts(std::map<std::string, std::vector<std::string>> hosts = {}) {
  // The map is moved into the lambda so the search owns it. A host missing from the map has no
  // addresses, which leaves only the names and literal addresses to compare.
  return P4Search{.lookup = [hosts = std::move(hosts)](const std::string& host) {
    const auto found = hosts.find(host);
    return found == hosts.end() ? std::vector<std::string>{} : found->second;
  }};
}

// The variables the search reads, cleared unless a case sets them.
struct Env {
  // The members restore the variables when a case ends. P4PASSWD is always cleared, so runs carry
  // only the passwords the search sets, and KOVRA_TOKEN always holds a desktop value.
  ScopedEnv user, port, password, token;
  Env(std::optional<std::string> p4user, std::optional<std::string> p4port)
      : user("P4USER", std::move(p4user)),
        port("P4PORT", std::move(p4port)),
        password("P4PASSWD", std::nullopt),
        token("KOVRA_TOKEN", "desktop-secret") {}
};

// In each case, live lists the tickets the fake takes as live, sessions lists the users whose
// check without a password passes, print is what login -p writes, and runs is every run's
// arguments in order together with its P4PASSWD. In the first case P4USER and P4PORT are set, so
// info never runs; "ann" matches "(ANN)" whatever the case, ta passes the first check, and the
// user comes back as ANN.
TEST(P4Credentials, SearchOverToolOutputs) {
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
  // An empty P4USER sends the search to info, whose first real userName, carl, becomes the wanted
  // user and is tried first; carl's ticket fails and bob's passes. With no wanted user, every
  // ticket is tried in output order whatever its server, because info failed and P4PORT is unset.
  // Tickets of 15 or 129 digits, 16 characters ending in g, or lines without a user in parentheses
  // are skipped. When no ticket passes, the wanted user's own session is checked with login -s.
  const Case cases[] = {
      // clang-format off
      {"wanted user first, whatever its letter case, named as the tickets line writes it",
       "ann", "perforce:1666", std::nullopt,
       "perforce:1666 (bob) " + tb + "\nperforce:1666 (ANN) " + ta + "\n",
       "bob " + tb + "\nANN " + ta + "\n", "", "", true,
       "ANN " + ta,
       {"-p perforce:1666 tickets", "-p perforce:1666 set -q", "-p perforce:1666 -u ANN login -s P4PASSWD=" + ta}},
      {"empty P4USER: the user from info, past a *unknown* and an empty one",
       "", "perforce:1666",
       "... userName *unknown*\n... userName   \r\n... userName carl\r\n... userName dora\n",
       "perforce:1666 (bob) " + tb + "\r\nperforce:1666 (carl) " + ta + "\r\n",
       "bob " + tb + "\n", "", "", true,
       "bob " + tb,
       {"-p perforce:1666 -Ztag info", "-p perforce:1666 tickets", "-p perforce:1666 set -q",
        "-p perforce:1666 -u carl login -s P4PASSWD=" + ta, "-p perforce:1666 -u bob login -s P4PASSWD=" + tb}},
      {"no wanted user: output order, and no session of its own tried",
       std::nullopt, std::nullopt, std::nullopt,
       "a:1 (bob) " + tb + "\nb:2 (ann) " + ta + "\nc:3 (eve) " + t16,
       "", "bob\nann\n", "", true,
       no_live,
       {"-Ztag info", "tickets", "set -q", "-u bob login -s P4PASSWD=" + tb, "-u ann login -s P4PASSWD=" + ta,
        "-u eve login -s P4PASSWD=" + t16}},
      {"tickets of 16 and 128 digits are tried; 15, 129, a non-hex digit and no user in parentheses are not",
       "ann", "p:1", std::nullopt,
       "p:1 (ann) " + hex(15) + "\np:1 (ann) " + hex(129) + "\np:1 (ann) " + hex(15) + "g\np:1 ann " + t16 +
           "\np:1 () " + t16 + "\np:1 (ann) " + t16 + "\np:1 (ann) " + t128 + "\n",
       "", "", "", true,
       no_live,
       {"-p p:1 tickets", "-p p:1 set -q", "-p p:1 -u ann login -s P4PASSWD=" + t16,
        "-p p:1 -u ann login -s P4PASSWD=" + t128, "-p p:1 -u ann login -s"}},
      {"no live ticket: the wanted user's session, and the last ticket that login -p prints",
       "ann", "1666", std::nullopt, "localhost:1666 (ann) " + tb + "\n",
       "", "ann\n", "Enter password:\n" + ta + "\n  " + t16 + "  \n\n", true,
       "ann " + t16,
       {"-p 1666 tickets", "-p 1666 set -q", "-p 1666 -u ann login -s P4PASSWD=" + tb, "-p 1666 -u ann login -s",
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
       {"-p ssl:Perforce:1666 tickets", "-p ssl:Perforce:1666 set -q",
        "-p ssl:Perforce:1666 -u ann login -s P4PASSWD=" + ta,
        "-p ssl:Perforce:1666 -u ann login -s"}},
      {"without P4PORT, the server address that info reports",
       "ann", std::nullopt, "... serverAddress 1666\n... userName zed\n",
       "perforce:1666 (ann) " + tb + "\nlocalhost:1666 (ann) " + ta + "\n",
       "ann " + ta + "\n", "", "", true,
       "ann " + ta,
       {"-Ztag info", "tickets", "set -q", "-u ann login -s P4PASSWD=" + ta}},
      {"the tickets run fails: its standard error, trimmed",
       std::nullopt, "p:1", "... userName ann\n", std::nullopt, "", "ann\n", "", true,
       "expired",
       {"-p p:1 -Ztag info", "-p p:1 tickets"}},
      {"no p4 at all",
       "ann", std::nullopt, std::nullopt, "", "", "", "", false,
       "running p4: No such file or directory — is the p4 CLI installed?",
       {}},
      // clang-format on
  };
  // When that session check passes, login -p runs and its last ticket-like line, trimmed, is
  // taken: t16 in the fifth case. With no tickets at all, set -q is skipped. A failed tickets run
  // ends the search with its trimmed standard error, and a missing p4 ends it with the system's
  // error before any run is recorded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the seventh case the live ticket tb is never handed out because its servers differ from
    // ssl:Perforce:1666. In the eighth, the serverAddress 1666 that info reports stands for
    // localhost:1666, and info's userName zed gives way to P4USER.
    Env env(c.p4user, c.p4port);
    FakeP4 p4(c.installed);
    // A failing info run exits with status 1 and writes a connect error to standard error.
    if (c.info) p4.answer("info", *c.info);
    else p4.answer("info", "", 1, "connect to server failed");
    if (c.tickets) p4.answer("tickets", *c.tickets);
    else p4.answer("tickets", "", 1, "  expired \n");
    p4.live_tickets(c.live);
    p4.sessions(c.sessions);
    p4.answer("print", c.print);

    auto found = p4_credentials(with_hosts());
    EXPECT_EQ(found ? found->user + " " + found->ticket : found.error().message, c.want);
    // The exact list fixes the search's order and shows that no run follows a ticket that passes.
    EXPECT_EQ(p4.runs(), c.runs);
  }
}

TEST(P4Credentials, TicketsOfTheServerInUse) {
  const std::string stale = hex(32, 'd');
  const std::string from_config = hex(32, 'e');
  struct Case {
    std::string name{};
    std::optional<std::string> p4user = "ann", p4port{};
    std::string config{};               // the lines of a P4CONFIG file above the working folder, if any
    std::string enviro{};               // what `p4 set` keeps
    std::optional<std::string> info{};  // its output; none: the run fails
    std::map<std::string, std::vector<std::string>> hosts{};
    std::string tickets{}, live{}, charset{};
    std::string want{};
    std::vector<std::string> runs{};
  };
  const std::map<std::string, std::vector<std::string>> studio{{"perforce", {"10.0.0.5", "fd00::5"}},
                                                               {"p4", {"10.0.0.5"}},
                                                               {"perforce.studio.lan", {"fd00::5", "10.0.0.5"}},
                                                               {"other", {"10.0.0.6"}}};
  const Case cases[] = {
      {.name = "an IP address of the host in P4PORT",
       .p4port = "perforce:1666",
       .hosts = studio,
       .tickets = "10.0.0.6:1666 (ann) " + tb + "\n10.0.0.5:1666 (ann) " + ta + "\n",
       .live = "ann " + tb + "\nann " + ta + "\n",
       .want = "ann " + ta,
       .runs = {"-p perforce:1666 tickets", "-p perforce:1666 set -q",
                "-p perforce:1666 -u ann login -s P4PASSWD=" + ta}},
      {.name = "a name for the IP address in P4PORT",
       .p4port = "10.0.0.5:1666",
       .hosts = studio,
       .tickets = "other:1666 (ann) " + tb + "\nperforce:1666 (ann) " + ta + "\n",
       .live = "ann " + tb + "\nann " + ta + "\n",
       .want = "ann " + ta,
       .runs = {"-p 10.0.0.5:1666 tickets", "-p 10.0.0.5:1666 set -q",
                "-p 10.0.0.5:1666 -u ann login -s P4PASSWD=" + ta}},
      {.name = "an alias that resolves to an address of the same host",
       .p4port = "p4:1666",
       .hosts = studio,
       .tickets = "other:1666 (ann) " + tb + "\nperforce.studio.lan:1666 (ann) " + ta + "\n",
       .live = "ann " + tb + "\nann " + ta + "\n",
       .want = "ann " + ta,
       .runs = {"-p p4:1666 tickets", "-p p4:1666 set -q", "-p p4:1666 -u ann login -s P4PASSWD=" + ta}},
      {.name = "transport prefixes and letter case",
       .p4port = "tcp:Perforce:1666",
       .tickets = "ssl:other:1666 (ann) " + tb + "\nSSL:PERFORCE:1666 (ann) " + ta + "\n",
       .live = "ann " + tb + "\nann " + ta + "\n",
       .want = "ann " + ta,
       .runs = {"-p tcp:Perforce:1666 tickets", "-p tcp:Perforce:1666 set -q",
                "-p tcp:Perforce:1666 -u ann login -s P4PASSWD=" + ta}},
      {.name = "localhost, 127.0.0.1 and ::1 alike",
       .p4port = "localhost:1666",
       .tickets = "10.1.1.1:1666 (ann) " + tb + "\n127.0.0.1:1666 (ann) " + t16 + "\n[::1]:1666 (ann) " + ta + "\n",
       .live = "ann " + tb + "\nann " + ta + "\n",
       .want = "ann " + ta,
       .runs = {"-p localhost:1666 tickets", "-p localhost:1666 set -q",
                "-p localhost:1666 -u ann login -s P4PASSWD=" + t16,
                "-p localhost:1666 -u ann login -s P4PASSWD=" + ta}},
      {.name = "P4PORT from a P4CONFIG file, the server's own address being another name",
       .config = "P4PORT=ssl:perforce:1666\n",
       .info = "... serverAddress perforce-main:1666\n",
       .tickets = "other:1666 (ann) " + tb + "\nperforce:1666 (ann) " + ta + "\n",
       .live = "other:1666 ann " + tb + "\nssl:perforce:1666 ann " + ta + "\n",
       .want = "ann " + ta,
       .runs = {"-Ztag info", "tickets", "set -q", "-p ssl:perforce:1666 -u ann login -s P4PASSWD=" + ta}},
      {.name = "P4PORT from p4 set",
       .enviro = "P4PORT=perforce:1666\n",
       .tickets = "other:1666 (ann) " + tb + "\nPerforce:1666 (ann) " + ta + "\n",
       .live = "other:1666 ann " + tb + "\nperforce:1666 ann " + ta + "\n",
       .want = "ann " + ta,
       .runs = {"-Ztag info", "tickets", "set -q", "-p perforce:1666 -u ann login -s P4PASSWD=" + ta}},
      {.name = "a P4CONFIG file's P4PASSWD never stands in for the ticket under test; its server and user stay",
       .p4user = std::nullopt,
       .config = "P4PORT=perforce:1666\nP4USER=ann\nP4PASSWD=" + from_config + "\n",
       .enviro = "P4PORT=old:1666\nP4USER=zed\n",
       .info = "... userName ann\n",
       .tickets = "perforce:1666 (ann) " + stale + "\nperforce:1666 (ann) " + ta + "\n",
       .live = "perforce:1666 ann " + from_config + "\nperforce:1666 ann " + ta + "\nold:1666 ann " + stale + "\n",
       .want = "ann " + ta,
       .runs = {"-Ztag info", "tickets", "set -q", "-p perforce:1666 -u ann login -s P4PASSWD=" + stale,
                "-p perforce:1666 -u ann login -s P4PASSWD=" + ta}},
      {.name = "the P4CONFIG file's other settings reach the check",
       .p4port = "perforce:1666",
       .config = "P4CHARSET=utf8\n",
       .tickets = "perforce:1666 (ann) " + ta + "\n",
       .live = "ann " + ta + "\n",
       .charset = "utf8",
       .want = "ann " + ta,
       .runs = {"-p perforce:1666 tickets", "-p perforce:1666 set -q",
                "-p perforce:1666 -u ann login -s P4PASSWD=" + ta}},
      {.name = "no ticket of the server in use: every ticket, the wanted user's first",
       .p4port = "perforce:1666",
       .hosts = studio,
       .tickets = "a:1 (bob) " + tb + "\nb:2 (ann) " + ta + "\nother:1666 (eve) " + t16 + "\n",
       .live = "bob " + tb + "\n",
       .want = "bob " + tb,
       .runs = {"-p perforce:1666 tickets", "-p perforce:1666 set -q",
                "-p perforce:1666 -u ann login -s P4PASSWD=" + ta, "-p perforce:1666 -u bob login -s P4PASSWD=" + tb}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.p4user, c.p4port);
    FakeP4 p4;
    if (!c.config.empty()) p4.config_file(c.config);
    p4.enviro(c.enviro);
    if (c.info) p4.answer("info", *c.info);
    else p4.answer("info", "", 1, "connect to server failed");
    p4.answer("tickets", c.tickets);
    p4.live_tickets(c.live);
    if (!c.charset.empty()) p4.unicode_server(c.charset);

    auto found = p4_credentials(with_hosts(c.hosts));
    EXPECT_EQ(found ? found->user + " " + found->ticket : found.error().message, c.want);
    EXPECT_EQ(p4.runs(), c.runs);
  }
}

// The lookup waits up to 5 s for the gate while the limit is 100 ms. Had the search waited, p4 and
// perforce would resolve alike and tb, listed first, would pass, so getting ta shows p4:1666 was
// matched by name alone. The gate is opened afterwards so that abandoned lookups end, and it is
// shared so that it outlives this frame for them.
TEST(P4Credentials, HostLookupsAreNotAwaitedPastTheirLimit) {
  // Lookups that answer only when released, or after far longer than the
  // limit: by then both hosts would be one.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  P4Search search{.lookup =
                      [gate](const std::string&) {
                        std::unique_lock lock(gate->mutex);
                        gate->opened.wait_for(lock, std::chrono::seconds(5), [&] { return gate->open; });
                        return std::vector<std::string>{"10.0.0.5"};
                      },
                  .lookup_limit = std::chrono::milliseconds(100)};
  Env env("ann", "p4:1666");
  FakeP4 p4;
  p4.answer("tickets", "perforce:1666 (ann) " + tb + "\np4:1666 (ann) " + ta + "\n");
  p4.live_tickets("ann " + tb + "\nann " + ta + "\n");
  auto found = p4_credentials(search);
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->ticket, ta);
}

// 2000 distinct hosts give the search more names than it can look up before search_limit, and a
// lookup_limit of ten minutes leaves the search limit as the only one that stops it. running
// counts the lookups held at once and most keeps the peak.
TEST(P4Credentials, HostLookupsRunAFewAtATimeWithinTheSearchLimit) {
  // A name server that never answers: each lookup holds its thread until
  // the test releases it, and the lookups count how many are held at once.
  struct Lookups {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::size_t calls = 0, running = 0, most = 0;
  };
  auto lookups = std::make_shared<Lookups>();
  P4Search search{.search_limit = std::chrono::seconds(2),
                  .lookup =
                      [lookups](const std::string&) {
                        std::unique_lock lock(lookups->mutex);
                        ++lookups->calls;
                        lookups->most = std::max(lookups->most, ++lookups->running);
                        lookups->released_cv.wait(lock, [&] { return lookups->released; });
                        --lookups->running;
                        return std::vector<std::string>{};
                      },
                  .lookup_limit = std::chrono::minutes(10)};
  Env env("ann", "p4:1666");
  FakeP4 p4;
  std::string tickets;
  for (int i = 0; i < 2'000; ++i) tickets += "host" + std::to_string(i) + ":1666 (ann) " + ta + "\n";
  p4.answer("tickets", tickets);
  p4.live_tickets("ann " + ta + "\n");

  // The counts are read before the release, so they show only what ran within the search limit;
  // the release afterwards lets the held lookup threads end.
  auto found = p4_credentials(search);
  std::size_t calls = 0, most = 0;
  {
    std::lock_guard lock(lookups->mutex);
    calls = lookups->calls;
    most = lookups->most;
    lookups->released = true;
  }
  lookups->released_cv.notify_all();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message,
            "the search for a live Perforce ticket was stopped after 2 s — run `p4 login` and retry");
  EXPECT_LE(most, p4_lookups_at_once);
  EXPECT_LE(calls, p4_lookups_at_once);  // none of the names still waiting is taken once the time is up
}

// Whether a process runs (a zombie left to an init that does not reap counts
// as gone).
bool alive(int pid) {
  // The file reads "pid (comm) state ...": the state letter sits two past the last ')', found with
  // rfind because the command name may hold ')'. A process that is already gone leaves no file, so
  // the text is empty and the answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(P4Credentials, EndsWhateverTheToolPrintsAndHowLongItTakes) {
  const std::string e9 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // nine "é"
  std::string first_thousand;  // characters, not bytes: ten to a line with its line feed
  for (int i = 0; i < 100; ++i) first_thousand += e9 + "\n";
  first_thousand.pop_back();  // trimmed
  std::string long_list;
  for (int i = 0; i < 100'000; ++i) long_list += "p:1 (ann) " + hex(32, 'd') + "\n";
  const std::string stopped = "the search for a live Perforce ticket was stopped after 2 s — run `p4 login` and retry";
  struct Case {
    std::string name;
    std::function<void(FakeP4&)> setup;
    P4Search search;
    std::string want;
  };
  // In the first case the message keeps the first thousand characters, counted as characters and
  // not bytes: 100 lines of nine two-byte characters plus a line feed make 1000. The last line
  // feed is trimmed and "…" is appended. In the last two cases no ticket passes, and the 2 s
  // search limit, not each run's limit, ends the search.
  const Case cases[] = {
      {"200 MiB on standard error: its first thousand characters",
       [&](FakeP4& p4) {
         p4.answer("tickets", "", 1);
         p4.flood("tickets", "err", 200 << 20, e9);
       },
       with_hosts(), first_thousand + "…"},
      {"256 MiB on standard output: a ticket past what is kept is never tried",
       [&](FakeP4& p4) {
         p4.answer("tickets", "p:1 (ann) " + ta + "\n");
         p4.flood("tickets", "out", 256 << 20, "no ticket here");
         p4.live_tickets("ann " + ta + "\n");
       },
       with_hosts(), no_live},
      {"a hundred thousand stale tickets: the search stops at its limit",
       [&](FakeP4& p4) { p4.answer("tickets", long_list); },
       [] {
         P4Search search = with_hosts();
         search.search_limit = std::chrono::seconds(2);
         return search;
       }(),
       stopped},
      {"every run hangs: the search stops at its limit, not at each run's", [&](FakeP4& p4) { p4.hang(); },
       [] {
         P4Search search = with_hosts();
         search.search_limit = std::chrono::seconds(2);
         return search;
       }(),
       stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env("ann", "p:1");
    FakeP4 p4;
    c.setup(p4);
    auto found = p4_credentials(c.search);
    const std::string got = found ? found->user + " " + found->ticket : found.error().message;
    // An over-long text, such as a copied flood would give, is reported by its size so that the
    // log stays readable.
    if (got.size() > 4096) {
      ADD_FAILURE() << "a text of " << got.size() << " bytes";
    } else {
      EXPECT_EQ(got, c.want);
    }
    // Every process a hanging run left must be gone within 2 s (200 waits of 10 ms) after the
    // search returns.
    for (int pid : p4.hung_pids()) {
      for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(alive(pid)) << pid;
    }
  }
}

// With 20-byte lines, the kept size lies within one line of p4_output_kept. Ending on a line feed
// with every line intact shows that no line is cut.
TEST(P4Command, KeepsWholeLinesOfTheOutputItKeeps) {
  Env env(std::nullopt, std::nullopt);
  FakeP4 p4;
  const std::string line = "perforce:1666 (ann)";  // 20 bytes with its line feed: the cap cuts one short
  p4.answer("tickets", "");
  p4.flood("tickets", "out", 64 << 20, line);
  auto listed = p4_command(std::vector<std::string>{"tickets"});
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_LE(listed->size(), p4_output_kept);
  EXPECT_GT(listed->size(), p4_output_kept - 20);
  ASSERT_TRUE(listed->ends_with('\n'));
  std::istringstream lines(*listed);
  for (std::string each; std::getline(lines, each);) ASSERT_EQ(each, line);
}

// A numeric address comes back as itself, and localhost resolves only to loopback addresses: IPv4
// in 127/8, or ::1.
TEST(P4HostLookup, ThisMachine) {
  const auto numeric = system_host_lookup("127.0.0.1");
  EXPECT_EQ(numeric, std::vector<std::string>{"127.0.0.1"});
  const auto local = system_host_lookup("localhost");
  ASSERT_FALSE(local.empty());
  for (const std::string& address : local) EXPECT_TRUE(address == "::1" || address.starts_with("127.")) << address;
}

// On success, a byte that is not valid UTF-8 is replaced by the three bytes shown. On a nonzero
// exit, standard output is dropped and the message is standard error trimmed at both ends with the
// inner tab kept; an empty standard error gives an empty message.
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

// A limit of whole seconds is reported as "3 s", any other as "200 ms". Both hung processes, the
// fake's and its child's, must be gone within 2 s.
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
  auto found = p4_credentials({.run_limit = std::chrono::milliseconds(200)});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "p4 did not finish within 200 ms and was stopped");
}

// With a P4TicketRun, the run gets P4PASSWD set to its ticket. Without one, the desktop's P4PASSWD
// passes through. Either way it appears once.
TEST(P4Command, DesktopTokenNeverReachesTheTool) {
  // Env sets KOVRA_TOKEN; P4PASSWD of the desktop is replaced, not doubled.
  Env env(std::nullopt, std::nullopt);
  ScopedEnv inherited("P4PASSWD", "from-desktop");
  FakeP4 p4;
  p4.sessions("ann\n");
  p4.live_tickets("ann " + ta + "\n");
  EXPECT_TRUE(p4_command(std::vector<std::string>{"-u", "ann", "login", "-s"}, P4TicketRun{ta, {}}));
  EXPECT_FALSE(p4_command(std::vector<std::string>{"-u", "ann", "login", "-s"}));
  EXPECT_EQ(p4.runs(),
            (std::vector<std::string>{"-u ann login -s P4PASSWD=" + ta, "-u ann login -s P4PASSWD=from-desktop"}));
}

// parse_ticket_line trims around each field and inside the parentheses, and keeps the user's
// letter case.
TEST(P4Tickets, ServerPartsAndAddresses) {
  auto parsed = parse_ticket_line(" perforce:1666  ( Ann ) " + ta + " ");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (P4Ticket{"perforce:1666", "Ann", ta}));

  // "p4" an alias of "perforce"; "box" this machine's name.
  const P4Search hosts = with_hosts({{"perforce", {"10.0.0.5"}}, {"p4", {"10.0.0.5"}}, {"box", {"127.0.1.1", "::1"}}});
  struct Case {
    std::string ticket_server, address;
    bool same;
  } cases[] = {
      {"perforce:1666", "perforce:1666", true},
      {"perforce:1666", "ssl:PERFORCE:1666", true},
      {"ssl:perforce:1666", "tcp:perforce:1666", true},
      {"localhost:1666", "1666", true},
      {"perforce:1666", "perforce:1667", false},
      {"perforce:1666", "1666", false},
      {"perforce2:1666", "perforce:1666", false},
      {"10.0.0.5:1666", "perforce:1666", true},
      {"perforce:1666", "10.0.0.5:1666", true},
      {"p4:1666", "perforce:1666", true},
      {"10.0.0.6:1666", "perforce:1666", false},
      {"p4:1667", "perforce:1666", false},
      {"127.0.0.1:1666", "localhost:1666", true},
      {"[::1]:1666", "1666", true},
      {"tcp6:[0:0:0:0:0:0:0:1]:1666", "127.0.0.1:1666", true},
      {"127.1.2.3:1666", "[::ffff:127.0.0.1]:1666", true},
      {"box:1666", "LocalHost:1666", true},
      {"[fd00::5]:1666", "ssl:[FD00:0::5]:1666", true},
      {"127.0.0.1:1666", "10.0.0.5:1666", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_p4_server(c.ticket_server, c.address, hosts), c.same) << c.ticket_server << " / " << c.address;
}

}  // namespace
}  // namespace kovra_desktop
