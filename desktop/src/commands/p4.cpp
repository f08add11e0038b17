/*
 * Runs the `p4` tool as a child process and reads what it prints, then uses those runs to find a
 * Perforce user and a live ticket. `p4_command` builds the argument list and an environment
 * without KOVRA_TOKEN, starts the child in a process group of its own with standard output and
 * standard error on two pipes, and hands both to `collect`. `collect` polls the pipes and checks
 * for the child's exit until both are done or the deadline passes, then kills the whole group.
 * `p4_credentials` chains several such runs: `info` for missing settings, `tickets` to list
 * candidates, `login -s` to test each, and `login -p` as the last resort, parsing their output
 * with `split_lines`, `tagged_value` and `parse_ticket_line`.
 */
#include "p4.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "kovra/text.hpp"
#include "text.hpp"

// The process's own environment, which `child_environment` copies entry by entry.
extern char** environ;

namespace kovra_desktop {
namespace {

using Clock = std::chrono::steady_clock;
using kovra::Error;
using kovra::Result;

// The variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> p4_env(const char* name) {
  // Unset, empty and invalid UTF-8 all count as absent, so an empty P4PORT adds no "-p" and an
  // empty P4USER leaves the user to the `info` run.
  const char* value = std::getenv(name);
  if (!value || !*value || !kovra::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// `code` is an errno value: from a failed pipe, or the error number that posix_spawnp returns.
Error not_started(int code) {
  return Error::general(fmt::format("running p4: {} — is the p4 CLI installed?", kovra::os_message(code)));
}

// Whole seconds are shown as seconds: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// The desktop's environment for a child: without the server token, and
// with P4PASSWD replaced when a password is given.
std::vector<std::string> child_environment(const std::optional<std::string>& password) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("KOVRA_TOKEN=")) continue;
    // An inherited P4PASSWD is dropped only when it is replaced below, so the child sees exactly
    // one.
    if (password && text.starts_with("P4PASSWD=")) continue;
    env.emplace_back(text);
  }
  if (password) env.push_back("P4PASSWD=" + *password);
  return env;
}

// Owns one descriptor and closes it on destruction; a move leaves -1 behind, and move assignment
// is deleted, so ownership changes hands only by construction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of any other child; the spawn's dup2 gives the child copies on
  // descriptors 1 and 2 without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::last_os());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct Finished {
  // The raw waitpid status, read with WIFEXITED and WEXITSTATUS by the caller.
  int status = 0;
  std::string out, err;
};

// Reads both pipes until they close and the child has exited, or until the
// deadline: then the child's whole process group is killed and none is
// answered.
std::optional<Finished> collect(pid_t pid, Fd out, Fd err, Clock::time_point deadline) {
  Finished finished;
  std::array<Fd*, 2> fds{&out, &err};
  std::array<std::string*, 2> sinks{&finished.out, &finished.err};
  bool exited = false;
  for (;;) {
    if (!exited) {
      int status = 0;
      // WNOHANG: the loop never blocks on the child, only on the pipes; once reaped it is not
      // waited for again.
      pid_t waited = ::waitpid(pid, &status, WNOHANG);
      if (waited == pid) {
        exited = true;
        finished.status = status;
      }
    }
    const bool reading = out.open() || err.open();
    // The only successful way out: the child has exited and both pipes have reached end of file.
    if (exited && !reading) return finished;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Past the deadline, whatever is left is killed below.
    if (left.count() <= 0) break;
    if (!reading) {
      // The pipes are closed but the child lives on: look again shortly.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
      continue;
    }
    std::array<pollfd, 2> polled{};
    nfds_t count = 0;
    std::array<std::size_t, 2> which{};
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i]->open()) continue;
      polled[count] = pollfd{fds[i]->get(), POLLIN, 0};
      which[count++] = i;
    }
    // A child that exits while its pipes stay open (held by a child of its
    // own) is noticed within this wait.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), exited ? left.count() : 50));
    const int ready = ::poll(polled.data(), count, wait_ms);
    // On EINTR `ready` is negative, no descriptor is read, and the loop simply goes round again.
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < count; ++k) {
      if (polled[k].revents == 0) continue;
      char buffer[4096];
      // A zero-byte read is end of file and closes that pipe; any read error other than EINTR
      // closes it too, so a broken pipe cannot spin the loop.
      const ssize_t got = ::read(polled[k].fd, buffer, sizeof buffer);
      if (got > 0)
        sinks[which[k]]->append(buffer, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR)
        fds[which[k]]->reset();
    }
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Reaps the killed child so no zombie stays; a child already reaped above is not waited for
  // again.
  if (!exited) ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// The output's lines: each ends at a line feed, which goes with a carriage
// return just before it; a last line without a line feed counts too.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Example: "a\r\nb" gives "a" and "b"; "a\n" gives only "a", with no empty last line; empty text
  // gives no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A ticket is 16 to 128 hex digits of either case and nothing else.
bool is_ticket(std::string_view text) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return text.size() >= 16 && text.size() <= 128 && std::ranges::all_of(text, hex);
}

// Only ASCII letters change, so bytes of UTF-8 sequences pass through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The remainder of the first line that starts with `prefix` and whose
// trimmed remainder is neither empty nor "*unknown*".
std::optional<std::string> tagged_value(std::span<const std::string_view> lines, std::string_view prefix) {
  // A line with the prefix but an empty or "*unknown*" value is skipped, and later lines with the
  // same prefix are still tried.
  for (std::string_view line : lines) {
    if (!line.starts_with(prefix)) continue;
    std::string_view value = trim_unicode(line.substr(prefix.size()));
    if (!value.empty() && value != "*unknown*") return std::string(value);
  }
  return std::nullopt;
}

// Example: " SSL:Server:1666 " becomes "server:1666", and "1666" becomes "localhost:1666"; at most
// one transport prefix is removed.
std::string normal_p4_address(std::string_view address) {
  std::string text(trim_unicode(address));
  std::ranges::transform(text, text.begin(), ascii_lower);
  static constexpr std::string_view transports[] = {"tcp:",   "tcp4:", "tcp6:", "tcp46:", "tcp64:",
                                                    "ssl:",   "ssl4:", "ssl6:", "ssl46:", "ssl64:"};
  for (std::string_view transport : transports) {
    if (text.starts_with(transport)) {
      text.erase(0, transport.size());
      break;
    }
  }
  if (text.find(':') == std::string::npos) text = "localhost:" + text;
  return text;
}

// Output and error text are discarded: any failure, a timeout included, is just false.
bool succeeds(std::initializer_list<std::string> args, const std::optional<std::string>& password,
              std::chrono::milliseconds time_limit) {
  return p4_command(std::vector<std::string>(args), password, time_limit).has_value();
}

}  // namespace

Result<std::string> p4_command(std::span<const std::string> args, const std::optional<std::string>& password,
                               std::chrono::milliseconds time_limit) {
  // The arguments come out as "p4 -p {P4PORT} {args...}".
  std::vector<std::string> argv_text{"p4"};
  if (auto port = p4_env("P4PORT")) {
    argv_text.emplace_back("-p");
    argv_text.push_back(std::move(*port));
  }
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char pointers point into `argv_text` and `env_text`, which must outlive the spawn call.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(password);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // When the second pipe fails, the first one's descriptors are closed by their destructors.
  auto out = make_pipe();
  if (!out) return std::unexpected(not_started(out.error().code));
  auto err = make_pipe();
  if (!err) return std::unexpected(not_started(err.error().code));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  // Its own process group, so that a run past its limit is killed together
  // with whatever it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid the group id, which `collect` relies on when it signals -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, "p4", &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number rather than setting errno, so `started` is passed on as
  // the code.
  if (started != 0) return std::unexpected(not_started(started));
  // The parent's write ends must close, or the pipes would never reach end of file and `collect`
  // would run until its deadline.
  out->write.reset();
  err->write.reset();

  auto finished = collect(pid, std::move(out->read), std::move(err->read), Clock::now() + time_limit);
  if (!finished)
    return kovra::fail_general(
        fmt::format("p4 did not finish within {} and was stopped", describe_limit(time_limit)));
  // Only a normal exit with status 0 succeeds; a child killed by a signal fails with whatever it
  // wrote to standard error.
  if (WIFEXITED(finished->status) && WEXITSTATUS(finished->status) == 0) return kovra::utf8_lossy(finished->out);
  return kovra::fail_general(std::string(trim_unicode(kovra::utf8_lossy(finished->err))));
}

std::optional<P4Ticket> parse_ticket_line(std::string_view line) {
  // Example: "host:1666 (user1) 0123456789ABCDEF" gives server "host:1666", user "user1" and that
  // ticket; the first " (" and the first ") " after it mark the user.
  const std::size_t open = line.find(" (");
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(open + 2);
  const std::size_t close = rest.find(") ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view user = trim_unicode(rest.substr(0, close));
  std::string_view ticket = trim_unicode(rest.substr(close + 2));
  if (user.empty() || !is_ticket(ticket)) return std::nullopt;
  return P4Ticket{std::string(trim_unicode(line.substr(0, open))), std::string(user), std::string(ticket)};
}

bool same_p4_server(std::string_view ticket_server, std::string_view address) {
  return normal_p4_address(ticket_server) == normal_p4_address(address);
}

Result<P4Credentials> p4_credentials(std::chrono::milliseconds time_limit) {
  std::optional<std::string> wanted = p4_env("P4USER");
  std::optional<std::string> server = p4_env("P4PORT");
  // The `info` run happens only when a setting is missing; if it fails, the missing values stay
  // unset and the search goes on.
  if (!wanted || !server) {
    const std::vector<std::string> info_args{"-Ztag", "info"};
    if (auto info = p4_command(info_args, std::nullopt, time_limit)) {
      const auto lines = split_lines(*info);
      if (!wanted) wanted = tagged_value(lines, "... userName ");
      if (!server) server = tagged_value(lines, "... serverAddress ");
    }
  }

  const std::vector<std::string> tickets_args{"tickets"};
  auto listed = p4_command(tickets_args, std::nullopt, time_limit);
  if (!listed) return std::unexpected(std::move(listed).error());
  std::vector<P4Ticket> tickets;
  for (std::string_view line : split_lines(*listed)) {
    auto ticket = parse_ticket_line(line);
    if (!ticket) continue;
    // Another server's ticket is never handed to this one.
    if (server && !same_p4_server(ticket->server, *server)) continue;
    tickets.push_back(std::move(*ticket));
  }
  if (wanted) {
    // Tickets of the wanted user, matched without ASCII case, move to the front while every group
    // keeps its listed order.
    std::ranges::stable_partition(tickets, [&](const P4Ticket& t) { return iequals(t.user, *wanted); });
  }

  for (const P4Ticket& ticket : tickets) {
    // The ticket reaches the child only as P4PASSWD in its environment.
    if (succeeds({"-u", ticket.user, "login", "-s"}, ticket.ticket, time_limit))
      return P4Credentials{ticket.user, ticket.ticket};
  }

  // Without a usable ticket, a session the wanted user already has is checked, and `login -p` then
  // prints its ticket; the last line that reads as a ticket is taken.
  if (wanted && succeeds({"-u", *wanted, "login", "-s"}, std::nullopt, time_limit)) {
    const std::vector<std::string> print_args{"-u", *wanted, "login", "-p"};
    if (auto printed = p4_command(print_args, std::nullopt, time_limit)) {
      const auto lines = split_lines(*printed);
      for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::string_view candidate = trim_unicode(*line);
        if (is_ticket(candidate)) return P4Credentials{*wanted, std::string(candidate)};
      }
    }
  }
  return kovra::fail_general("no live Perforce ticket — run `p4 login` and retry");
}

}  // namespace kovra_desktop
