/*
 * Turns the command-line arguments into Options through two static tables. Switch flags only set a
 * field. Value flags validate their text and either store it or return an error. parse_options
 * walks the arguments in order and splits "--name=value" forms. It looks each name up among the
 * switches first and then among the value flags, taking the next argument as the value when none
 * is inline. A repeated scalar flag overwrites the earlier one, while --token, --p4-ticket and
 * --game add to lists. After the loop come the checks that need every flag: --data present and the
 * accounts consistent.
 */
#include "options.hpp"

#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "http_text.hpp"

namespace kovra::devserver {
namespace {

// "USER=VALUE", split at the first '='.
Result<std::pair<std::string_view, std::string_view>> split_pair(std::string_view flag, std::string_view text) {
  // The split is at the first '=', so the value may itself hold '=': "alice=a=b" gives the user
  // "alice" and the value "a=b". Empty sides are not refused here.
  auto at = text.find('=');
  if (at == std::string_view::npos) return fail_general(fmt::format("{} expects USER=VALUE, got {}", flag, text));
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

// A parse failure and a value above max give the same message, naming the flag and the bound, and
// parse_count's own text is dropped. For example, "--port 70000" gives "--port expects a number up
// to 65535, got 70000".
Result<std::uint64_t> count_value(std::string_view flag, std::string_view text, std::uint64_t max) {
  auto value = parse_count(flag, text);
  if (!value || *value > max) return fail_general(fmt::format("{} expects a number up to {}, got {}", flag, max, text));
  return value;
}

// CODE or CODE:N.
Status parse_chunk_status(std::string_view text, FaultPlan& plan) {
  // Without a colon, substr(0, npos) is the whole text. "503" sets only the code, "503:2" also
  // sets a count of 2, and "503:" fails on the empty count. "199" passes count_value and is
  // refused by the lower bound below.
  auto colon = text.find(':');
  auto code = count_value("--fault-chunk-status", text.substr(0, colon), 599);
  if (!code || *code < 200)
    return fail_general(fmt::format("--fault-chunk-status expects CODE[:N] with CODE 200 to 599, got {}", text));
  plan.chunk_status = static_cast<int>(*code);
  if (colon != std::string_view::npos) {
    auto count = count_value("--fault-chunk-status", text.substr(colon + 1), UINT64_MAX);
    // The count error already names the flag and its bound, so it is passed on unchanged.
    if (!count) return fail(count.error());
    plan.chunk_status_count = *count;
  }
  return {};
}

// HASH=CODE.
Status parse_chunk_status_of(std::string_view text, FaultPlan& plan) {
  constexpr std::string_view kExpects = "--fault-chunk-status-of expects HASH=CODE with CODE 200 to 599, got {}";
  // A missing '=', a hash ChunkHash::from_str refuses, and a code outside 200 to 599 all give the
  // one kExpects message.
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return fail_general(fmt::format(kExpects, text));
  auto hash = ChunkHash::from_str(text.substr(0, eq));
  auto code = count_value("--fault-chunk-status-of", text.substr(eq + 1), 599);
  if (!hash || !code || *code < 200) return fail_general(fmt::format(kExpects, text));
  // Assigned by key, so a later flag for the same hash replaces the earlier code.
  plan.status_of_chunk[*hash] = static_cast<int>(*code);
  return {};
}

using ValueFlag = std::function<Status(Options&, std::string_view)>;
using SwitchFlag = std::function<void(Options&)>;

// Built once, on first use. The keys are views of string literals, so they stay valid for the
// program's life.
const std::map<std::string_view, ValueFlag>& value_flags() {
  static const std::map<std::string_view, ValueFlag> flags{
      {"--host",
       [](Options& o, std::string_view v) -> Status {
         // Any non-empty text is stored as given; whether it is a usable address shows only when
         // the server binds.
         if (v.empty()) return fail_general("--host expects an address");
         o.host = v;
         return {};
       }},
      {"--port",
       [](Options& o, std::string_view v) -> Status {
         auto port = count_value("--port", v, 65535);
         if (!port) return fail(port.error());
         // 0 is accepted here and means any free port; main then asks the library to pick one.
         o.port = static_cast<int>(*port);
         return {};
       }},
      {"--data",
       [](Options& o, std::string_view v) -> Status {
         if (v.empty()) return fail_general("--data expects a folder");
         // Stored as given, relative or absolute; main opens the store and devserver.db under it.
         o.data = v;
         return {};
       }},
      {"--token",
       [](Options& o, std::string_view v) -> Status {
         auto pair = split_pair("--token", v);
         if (!pair) return fail(pair.error());
         // The split pair goes to Accounts, whose own Status is the flag's result.
         return o.accounts.add_token(pair->first, pair->second);
       }},
      {"--p4-ticket",
       [](Options& o, std::string_view v) -> Status {
         auto pair = split_pair("--p4-ticket", v);
         if (!pair) return fail(pair.error());
         return o.accounts.add_p4_ticket(pair->first, pair->second);
       }},
      {"--accounts",
       [](Options& o, std::string_view v) -> Status {
         // The file is read at the moment the flag is parsed, into the same Accounts that --token
         // and --p4-ticket fill.
         return read_accounts_file(std::filesystem::path(v), o.accounts);
       }},
      {"--game",
       [](Options& o, std::string_view v) -> Status {
         if (v.empty()) return fail_general("--game expects a name");
         // Each --game appends; duplicates are not filtered here.
         o.games.emplace_back(v);
         return {};
       }},
      {"--threads",
       [](Options& o, std::string_view v) -> Status {
         auto threads = count_value("--threads", v, 4096);
         // Both a malformed value and one outside 16 to 4096 get this range message. "8" parses
         // but is below 16.
         if (!threads || *threads < 16) return fail_general(fmt::format("--threads expects 16 to 4096, got {}", v));
         o.threads = *threads;
         return {};
       }},
      {"--fault-reset-chunks",
       [](Options& o, std::string_view v) -> Status {
         auto count = count_value("--fault-reset-chunks", v, UINT64_MAX);
         if (!count) return fail(count.error());
         // UINT64_MAX as the bound means any count that fits 64 bits is accepted.
         o.faults.reset_chunks = *count;
         return {};
       }},
      {"--fault-chunk-status", [](Options& o, std::string_view v) { return parse_chunk_status(v, o.faults); }},
      {"--fault-chunk-status-of", [](Options& o, std::string_view v) { return parse_chunk_status_of(v, o.faults); }},
      {"--fault-delay-ms",
       [](Options& o, std::string_view v) -> Status {
         // The bound of 600000 ms (ten minutes) fits in 32 bits, so the cast below loses nothing.
         auto ms = count_value("--fault-delay-ms", v, 600'000);
         if (!ms) return fail(ms.error());
         o.faults.delay_ms = static_cast<std::uint32_t>(*ms);
         return {};
       }},
  };
  return flags;
}

const std::map<std::string_view, SwitchFlag>& switch_flags() {
  // Flags that take no value; "-h" is the only short name and is the same as --help.
  static const std::map<std::string_view, SwitchFlag> flags{
      {"--demo", [](Options& o) { o.demo = true; }},
      {"--fault-corrupt-chunks", [](Options& o) { o.faults.corrupt_chunks = true; }},
      {"--log", [](Options& o) { o.log = true; }},
      {"--help", [](Options& o) { o.help = true; }},
      {"-h", [](Options& o) { o.help = true; }},
  };
  return flags;
}

}  // namespace

// Options starts at its defaults, and each flag changes only its own fields.
Result<Options> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inline_value;
    // Only arguments that start with "--" are split at '='. "--port=8080" gives "--port" and
    // "8080", and "--token=alice=x" gives the value "alice=x". "-h=1" is looked up whole and is
    // unknown.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // Switches are looked up first and must have no inline value, so "--demo=1" fails with "--demo
    // takes no value".
    if (auto flag = switch_flags().find(arg); flag != switch_flags().end()) {
      if (inline_value) return fail_general(fmt::format("{} takes no value", arg));
      flag->second(options);
      continue;
    }
    auto flag = value_flags().find(arg);
    // The error names the flag part only, so "--colour=red" reports "unknown option --colour".
    if (flag == value_flags().end()) return fail_general(fmt::format("unknown option {}", arg));
    if (!inline_value) {
      // The next argument is taken as the value even when it looks like a flag: "--host --log"
      // sets the host to "--log".
      if (i + 1 == args.size()) return fail_general(fmt::format("{} expects a value", arg));
      inline_value = args[++i];
    }
    KOVRA_TRY(flag->second(options, *inline_value));
  }
  // With --help the --data and account checks are skipped. Every argument has already been parsed,
  // though, so "--help --bogus" still fails as an unknown option.
  if (options.help) return options;
  if (options.data.empty()) return fail_general("--data DIR is required");
  // Run after the loop, so the check sees the users from every --token, --p4-ticket and --accounts
  // flag together.
  KOVRA_TRY(options.accounts.check());
  return options;
}

// The usage text printed for --help; the flag tables above are what parsing actually accepts.
std::string help_text() {
  return R"(devserver: a development build server over one data folder.

It speaks the build server's HTTP API (games, streams and their history,
builds and their flags, events, identity, Perforce sign-in, manifests, the
chunk-presence query and chunks). Chunks and manifests live in a
content-addressed folder, everything else in an SQLite file, both inside
--data, so a restart loses nothing. Every upload is checked against its hash.
A build is recorded once per platform: the same manifest uploaded for
another platform gets a record beside the first, uploaded again for a
platform it has with another version, revision or config it is refused with
409 "build ID is already published for PLATFORM as VERSION".

Usage: devserver --data DIR --token USER=TOKEN [options]

Options:
  --data DIR              folder holding everything (created when missing):
                          devserver.db, objects/, manifests/, tmp/
  --host ADDR             address to listen on (default 127.0.0.1)
  --port N                port to listen on (default 8787; 0 picks a free
                          one). Once listening, the server prints one line
                          "listening on ADDR:PORT" on standard output.
  --token USER=TOKEN      accept "authorization: Bearer TOKEN" as USER;
                          may be repeated. Every endpoint but POST /login/p4
                          needs a known token and answers 401 otherwise.
  --p4-ticket USER=TICKET let POST /login/p4 trade this Perforce user and
                          ticket for USER's first token; may be repeated
  --accounts FILE         read users from a JSON file instead of the
                          command line (keeps secrets out of the process
                          list): {"users": [{"name": "alice", "token": "...",
                          "p4_ticket": "..."}]}; p4_ticket is optional
  --game NAME             list this game even before it has builds; may be
                          repeated
  --demo                  when the data folder holds no builds, seed it with
                          a game with two platforms, a few builds, streams,
                          history and events, all fetchable
  --threads N             requests handled at once (default 64, at least
                          16); a connection holds a worker only from the
                          end of a request's head to the end of its answer
  --log                   one line per request on standard error (method,
                          target, status; never a header)
  --help                  this text

Faults, for testing clients (they apply to requests of /chunks/{hash}, GET
and PUT alike, that carry a valid token, in this order):
  --fault-delay-ms MS     wait MS milliseconds before answering each one
  --fault-reset-chunks N  reset the connection, without any response, on the
                          first N of them
  --fault-chunk-status CODE[:N]
                          answer status CODE with a short text on the first
                          N that were not reset (on all of them without :N)
  --fault-chunk-status-of HASH=CODE
                          answer status CODE with a short text on every
                          request of the chunk HASH, before the budgets
                          above and spending none of them; may be repeated
  --fault-corrupt-chunks  flip the first byte of every chunk served by GET,
                          so that it no longer matches its hash

Stops cleanly on SIGINT or SIGTERM.
)";
}

}  // namespace kovra::devserver
