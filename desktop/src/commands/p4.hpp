// The Perforce command-line tool `p4`, as the Perforce sign-in uses it: find
// a user and a live ticket on this machine. The tool is outside the
// program; only its exit status, the output lines read below and its
// standard error (the failure text) are relied on.
//
// Tickets never travel on a command line, where every local user can read
// them: a run that needs one gets it in its environment as P4PASSWD. The
// children never see KOVRA_TOKEN, and every run has a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kovra/error.hpp"

namespace kovra_desktop {

inline constexpr std::chrono::milliseconds p4_time_limit{30'000};

// Runs "p4" (found through PATH) with "-p" and P4PORT first when that is set
// and not empty, then `args`; standard input from /dev/null, the working
// folder and environment inherited, less KOVRA_TOKEN, with P4PASSWD set to
// `password` when given. Answers standard output (invalid UTF-8 replaced)
// on a zero exit; otherwise fails with its trimmed standard error, with
// "running p4: {} — is the p4 CLI installed?" when it cannot be started, or,
// when it runs past `time_limit`, with a text that says it was stopped (the
// run and anything it started are killed).
kovra::Result<std::string> p4_command(std::span<const std::string> args,
                                      const std::optional<std::string>& password = std::nullopt,
                                      std::chrono::milliseconds time_limit = p4_time_limit);

// One line of `p4 tickets`: "{server} ({user}) {ticket}".
struct P4Ticket {
  std::string server;  // what stands before " (", trimmed
  std::string user;
  std::string ticket;  // 16 to 128 hex digits
  bool operator==(const P4Ticket&) const = default;
};
std::optional<P4Ticket> parse_ticket_line(std::string_view line);

// Whether a ticket's server part names `address` (a P4PORT or the server's
// own address): compared without a transport prefix ("tcp:", "ssl:", ...)
// and ASCII case, a bare port standing for "localhost:{port}".
bool same_p4_server(std::string_view ticket_server, std::string_view address);

struct P4Credentials {
  std::string user;  // as the tickets line writes it
  std::string ticket;
  bool operator==(const P4Credentials&) const = default;
};

// The first live (user, ticket): the tickets of the server in use (P4PORT,
// else the server address that `p4 info` reports; every ticket when neither
// is known), those of the wanted user (P4USER, else the info run's
// userName) first, each checked with `login -s`; then the wanted user's own
// session through `login -s` and `login -p`. Fails with the tickets run's
// error or "no live Perforce ticket — run `p4 login` and retry".
kovra::Result<P4Credentials> p4_credentials(std::chrono::milliseconds time_limit = p4_time_limit);

}  // namespace kovra_desktop
