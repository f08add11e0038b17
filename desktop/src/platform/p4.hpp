// The Perforce command-line tool `p4`, as the Perforce sign-in uses it: find
// a user and a live ticket on this machine. The tool is outside the
// program; only its exit status, the output lines read below and its
// standard error (the failure text) are relied on.
//
// Tickets never travel on a command line, where every local user can read
// them: a run that checks one gets it in its environment as P4PASSWD. Since
// p4 ranks a P4CONFIG file above the environment, such a run has P4CONFIG
// emptied and takes the user's resolved settings (less the password) from
// its environment and "-p" instead. The children never see KOVRA_TOKEN,
// every run has a time limit and keeps only so much of what it prints, and
// a search as a whole has one limit of its own.
//
// Threads: the functions may run on any thread, several at once; the
// records are plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/error.hpp"
#include "platform/p4_address.hpp"

namespace kovra_desktop {

inline constexpr std::chrono::milliseconds p4_time_limit{30'000};
inline constexpr std::chrono::milliseconds p4_search_limit{30'000};
// What is kept of a run's standard output and standard error; whatever it
// prints past that is read and dropped, so that it never blocks on a pipe.
inline constexpr std::size_t p4_output_kept = 4 << 20;
inline constexpr std::size_t p4_error_kept = 64 << 10;
// The most characters of a run's standard error that its failure text
// holds; a longer one ends in "…".
inline constexpr std::size_t p4_error_shown = 1'000;

// A run that checks one ticket: P4PASSWD is the ticket, P4CONFIG is empty,
// and `settings` ("NAME=value", as `p4 set -q` reports the user's own)
// replace the inherited variables of those names.
struct P4TicketRun {
  std::string ticket;
  std::vector<std::string> settings;
};

// Runs "p4" (found through PATH) with "-p" and P4PORT first when that is set
// and not empty, then `args`; standard input from /dev/null, the working
// folder and environment inherited, less KOVRA_TOKEN, changed as
// `ticket_run` says when given. Answers standard output (invalid UTF-8
// replaced) on a zero exit, less a last line cut short by what is kept;
// otherwise fails with its trimmed standard error, cut to p4_error_shown
// characters, with "running p4: {} — is the p4 CLI installed?" when it cannot be
// started, or, when it runs past `time_limit`, with a text that says it was
// stopped (the run and anything it started are killed).
kovra::Result<std::string> p4_command(std::span<const std::string> args,
                                      const std::optional<P4TicketRun>& ticket_run = std::nullopt,
                                      std::chrono::milliseconds time_limit = p4_time_limit);

struct P4Search {
  std::chrono::milliseconds run_limit = p4_time_limit;       // each p4 run
  std::chrono::milliseconds search_limit = p4_search_limit;  // every run and lookup together
  HostLookup lookup = system_host_lookup;
  std::chrono::milliseconds lookup_limit = p4_lookup_limit;  // all lookups together
};

// One line of `p4 tickets`: "{server} ({user}) {ticket}".
struct P4Ticket {
  std::string server;  // what stands before " (", trimmed
  std::string user;
  std::string ticket;  // 16 to 128 hex digits
  bool operator==(const P4Ticket&) const = default;
};
std::optional<P4Ticket> parse_ticket_line(std::string_view line);

// Whether a ticket's server part names the same server as `address` (a
// P4PORT or the server's own address), by the rules of p4_address.hpp.
bool same_p4_server(std::string_view ticket_server, std::string_view address, const P4Search& search);

struct P4Credentials {
  std::string user;  // as the tickets line writes it
  std::string ticket;
  bool operator==(const P4Credentials&) const = default;
};

// The first live (user, ticket): the tickets of the server in use (P4PORT,
// from the environment or else as `p4 set` resolves it, and the server
// address that `p4 info` reports; every ticket when none of them matches),
// those of the wanted user (P4USER, else the info run's userName) first,
// each checked with `login -s`; then the wanted user's own session through
// `login -s` and `login -p`. Fails with the tickets run's error, "no live
// Perforce ticket — run `p4 login` and retry", or, once the search has run
// for its limit, "the search for a live Perforce ticket was stopped after
// {limit} — run `p4 login` and retry".
kovra::Result<P4Credentials> p4_credentials(const P4Search& search = {});

}  // namespace kovra_desktop
