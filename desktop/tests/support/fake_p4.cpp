/*
 * A POSIX shell script kept as a string is written by the constructor into a temporary bin folder
 * that goes first on PATH, and FAKE_P4_DIR tells each run where its fixture files lie. Each setter
 * writes one of those files (answers, floods, live tickets, sessions, the enviro file, the
 * charset, the hang marker), and runs() and hung_pids() read back the files the script writes. The
 * script reads its fixtures on every run, so a test may change them between runs. config_file also
 * moves the process's working folder, which the destructor restores; the ScopedEnv members put the
 * environment back when they go.
 */
#include "fake_p4.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

namespace kovra_desktop::testing {
namespace {

using kovra::testing::read_file;
using kovra::testing::write_file;

// The script pins PATH to the system folders so that its own grep, sed, yes and sleep are the real
// tools. It logs the run before any check, so refused runs are recorded too. An argument that is
// "-P" or at least 16 hex digits ends the run with status 97. After "-p", "-u" and "-Ztag" are
// shifted off, the case on the remaining arguments picks the answer; any other line exits with 2
// and an "unexpected run" message.
constexpr std::string_view script = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
d="$FAKE_P4_DIR"
line="$*"
[ -n "${P4PASSWD+x}" ] && line="$line P4PASSWD=$P4PASSWD"
[ -n "${KOVRA_TOKEN+x}" ] && line="$line KOVRA_TOKEN!"
printf '%s\n' "$line" >> "$d/runs"
for a in "$@"; do
  if [ "$a" = "-P" ] || printf '%s' "$a" | grep -Eq '^[0-9A-Fa-f]{16,}$'; then
    echo "a ticket on the command line" >&2
    exit 97
  fi
done
if [ -e "$d/hang" ]; then
  sleep 600 &
  echo "$$ $!" > "$d/pids"
  wait
fi

# Settings: a P4CONFIG file (found from the working folder upwards) ranks
# above the environment, which ranks above the enviro file of `p4 set`.
# A variable set in the environment counts even when empty.
enviro="${P4ENVIRO:-$HOME/.p4enviro}"
in_file() { [ -n "$1" ] && [ -f "$1" ] && grep -q "^$2=" "$1"; }
from_file() { sed -n "s/^$2=//p" "$1" | tail -n 1; }
in_env() { eval "[ -n \"\${$1+x}\" ]"; }
if in_env P4CONFIG; then config_name="$P4CONFIG"
elif in_file "$enviro" P4CONFIG; then config_name="$(from_file "$enviro" P4CONFIG)"
else config_name=""; fi
config=""
if [ -n "$config_name" ]; then
  dir="$(pwd)"
  while :; do
    if [ -f "$dir/$config_name" ]; then config="$dir/$config_name"; break; fi
    [ "$dir" = / ] && break
    dir="$(dirname "$dir")"
  done
fi
is_set() { in_file "$config" "$1" || in_env "$1" || in_file "$enviro" "$1"; }
setting() {
  if in_file "$config" "$1"; then from_file "$config" "$1"
  elif in_env "$1"; then eval "printf '%s' \"\$$1\""
  elif in_file "$enviro" "$1"; then from_file "$enviro" "$1"; fi
}

port="$(setting P4PORT)"
[ -n "$port" ] || port=perforce:1666
user="$(setting P4USER)"
while [ "$#" -gt 0 ]; do
  case "$1" in
    -p) port="$2"; shift 2 ;;
    -u) user="$2"; shift 2 ;;
    -Ztag) shift ;;
    *) break ;;
  esac
done

# A flood file holds a byte count and a line that is repeated for as many
# bytes, before the stream's own answer.
flood() { [ -e "$1" ] && { read -r bytes text < "$1"; yes "$text" | head -c "$bytes"; }; }
answer() {
  flood "$d/$1.err.flood" >&2
  [ -e "$d/$1.err" ] && cat "$d/$1.err" >&2
  flood "$d/$1.out.flood"
  [ -e "$d/$1.out" ] && cat "$d/$1.out"
  exit "$(cat "$d/$1.rc" 2>/dev/null || echo 0)"
}
# A Unicode server refuses a client without its character set.
to_server() {
  if [ -e "$d/charset" ] && [ "$(setting P4CHARSET)" != "$(cat "$d/charset")" ]; then
    echo "Unicode server permits only unicode enabled clients." >&2
    exit 1
  fi
}
case "$*" in
  "info") to_server; answer info ;;
  "tickets") answer tickets ;;
  "set -q")
    for name in P4CHARSET P4CLIENT P4CONFIG P4PASSWD P4PORT P4USER; do
      is_set "$name" && printf '%s=%s\n' "$name" "$(setting "$name")"
    done
    exit 0 ;;
  "login -s")
    to_server
    if is_set P4PASSWD; then
      password="$(setting P4PASSWD)"
      grep -Fxq -e "$user $password" -e "$port $user $password" "$d/live" 2>/dev/null && exit 0
    else
      grep -Fxq -- "$user" "$d/session" 2>/dev/null && exit 0
    fi
    echo "Your session has expired, please login again." >&2
    exit 1 ;;
  "login -p") to_server; answer print ;;
esac
echo "fake p4: unexpected run: $*" >&2
exit 2
)sh";

}  // namespace

// dir_ is declared before enviro_file_, so P4ENVIRO can already name a file inside it. Without
// `installed`, PATH holds only the empty bin folder and no p4 resolves at all. With it, the fake's
// folder comes first and the old PATH follows, or /usr/bin:/bin when PATH was unset.
FakeP4::FakeP4(bool installed) : enviro_file_("P4ENVIRO", (dir_ / "enviro").string()) {
  std::filesystem::create_directories(dir_ / "bin");
  if (installed) {
    write_file(dir_ / "bin" / "p4", script);
    ::chmod((dir_ / "bin" / "p4").c_str(), 0755);
  }
  const char* path = std::getenv("PATH");
  std::string searched = (dir_ / "bin").string();
  if (installed) searched += std::string(":") + (path ? path : "/usr/bin:/bin");
  path_.emplace("PATH", searched);
  fixture_.emplace("FAKE_P4_DIR", dir_.path().string());
}

// All three files are rewritten on each call, so an earlier status or error text for the same run
// never lingers; answer("info", "x") leaves an empty error and status 0.
void FakeP4::answer(const std::string& run, const std::string& out, int status, const std::string& err) {
  write_file(dir_ / (run + ".out"), out);
  write_file(dir_ / (run + ".rc"), std::to_string(status));
  write_file(dir_ / (run + ".err"), err);
}

// Returns to the folder that was current before the first config_file. The error_code overload
// keeps a failure from throwing here. The environment is put back afterwards by the ScopedEnv
// members.
FakeP4::~FakeP4() {
  std::error_code ignored;
  if (left_folder_) std::filesystem::current_path(*left_folder_, ignored);
}

// The file holds "{bytes} {line}". For example, flood("info", "err", 1000, "noise") writes "1000
// noise". The script repeats that line, newline included, and cuts the stream at 1000 bytes before
// it prints the run's own error text.
void FakeP4::flood(const std::string& run, const std::string& stream, std::size_t bytes, const std::string& line) {
  write_file(dir_ / (run + "." + stream + ".flood"), std::to_string(bytes) + " " + line + "\n");
}

void FakeP4::live_tickets(const std::string& lines) { write_file(dir_ / "live", lines); }
void FakeP4::enviro(const std::string& lines) { write_file(dir_ / "enviro", lines); }
void FakeP4::unicode_server(const std::string& charset) { write_file(dir_ / "charset", charset); }

// The file lies in workspace while the working folder becomes workspace/game/build, so the script
// finds it only by its upward search. The first call records the starting folder, and later calls
// keep it. P4CONFIG is set directly here; the config_name_ member restores its earlier value when
// the object goes.
void FakeP4::config_file(const std::string& lines) {
  const auto workspace = dir_ / "workspace";
  std::filesystem::create_directories(workspace / "game" / "build");
  write_file(workspace / ".p4config", lines);
  ::setenv("P4CONFIG", ".p4config", 1);
  if (!left_folder_) left_folder_ = std::filesystem::current_path();
  std::filesystem::current_path(workspace / "game" / "build");
}
void FakeP4::sessions(const std::string& lines) { write_file(dir_ / "session", lines); }
// Only the file's presence matters. Every later run then starts a background sleep and waits on
// it.
void FakeP4::hang() { write_file(dir_ / "hang", ""); }

std::vector<std::string> FakeP4::runs() const {
  std::vector<std::string> runs;
  std::istringstream lines(read_file(dir_ / "runs"));
  for (std::string line; std::getline(lines, line);) runs.push_back(line);
  return runs;
}

// The script writes its own pid and then the sleeper's, separated by a space. Each hanging run
// overwrites the file, so only the last run's pair remains.
std::vector<int> FakeP4::hung_pids() const {
  std::vector<int> pids;
  std::istringstream words(read_file(dir_ / "pids"));
  for (int pid; words >> pid;) pids.push_back(pid);
  return pids;
}

}  // namespace kovra_desktop::testing
