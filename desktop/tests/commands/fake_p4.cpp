/*
 * Fakes the Perforce tool for a test. The constructor writes a shell script as bin/p4 in a
 * temporary folder, puts that folder first on PATH and points FAKE_P4_DIR at the folder, and both
 * settings last as long as the object. The setters drop fixture files there ({run}.out/.rc/.err,
 * live, session, hang), which the script reads afresh on each run. runs() and hung_pids() read
 * back the files the script writes, so fixtures must be in place before the code under test runs
 * p4.
 */
#include "fake_p4.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

namespace kovra_desktop::testing {
namespace {

using kovra::testing::read_file;
using kovra::testing::write_file;

// The run is logged before the ticket check, so a refused run still shows in runs(). "-p PORT" is
// dropped only after that check, so answers match on the arguments that follow. A missing .out or
// .err file gives no output, and a missing .rc file gives exit 0. Any run not matched exits 2.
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
[ "$1" = "-p" ] && shift 2
answer() {
  [ -e "$d/$1.err" ] && cat "$d/$1.err" >&2
  [ -e "$d/$1.out" ] && cat "$d/$1.out"
  exit "$(cat "$d/$1.rc" 2>/dev/null || echo 0)"
}
case "$*" in
  "-Ztag info") answer info ;;
  "tickets") answer tickets ;;
esac
if [ "$#" = 4 ] && [ "$1" = "-u" ] && [ "$3" = "login" ]; then
  case "$4" in
    -s)
      if [ -n "${P4PASSWD+x}" ]; then
        grep -Fxq -- "$2 $P4PASSWD" "$d/live" 2>/dev/null && exit 0
      else
        grep -Fxq -- "$2" "$d/session" 2>/dev/null && exit 0
      fi
      echo "Your session has expired, please login again." >&2
      exit 1 ;;
    -p) answer print ;;
  esac
fi
echo "fake p4: unexpected run: $*" >&2
exit 2
)sh";

}  // namespace

FakeP4::FakeP4(bool installed) {
  std::filesystem::create_directories(dir_ / "bin");
  if (installed) {
    write_file(dir_ / "bin" / "p4", script);
    ::chmod((dir_ / "bin" / "p4").c_str(), 0755);
  }
  const char* path = std::getenv("PATH");
  std::string searched = (dir_ / "bin").string();
  // Without installed, PATH is only the empty bin folder, so no p4 can be found at all.
  if (installed) searched += std::string(":") + (path ? path : "/usr/bin:/bin");
  path_.emplace("PATH", searched);
  fixture_.emplace("FAKE_P4_DIR", dir_.path().string());
}

void FakeP4::answer(const std::string& run, const std::string& out, int status, const std::string& err) {
  write_file(dir_ / (run + ".out"), out);
  write_file(dir_ / (run + ".rc"), std::to_string(status));
  write_file(dir_ / (run + ".err"), err);
}

void FakeP4::live_tickets(const std::string& lines) { write_file(dir_ / "live", lines); }
void FakeP4::sessions(const std::string& lines) { write_file(dir_ / "session", lines); }
void FakeP4::hang() { write_file(dir_ / "hang", ""); }

std::vector<std::string> FakeP4::runs() const {
  std::vector<std::string> runs;
  std::istringstream lines(read_file(dir_ / "runs"));
  for (std::string line; std::getline(lines, line);) runs.push_back(line);
  return runs;
}

std::vector<int> FakeP4::hung_pids() const {
  std::vector<int> pids;
  std::istringstream words(read_file(dir_ / "pids"));
  for (int pid; words >> pid;) pids.push_back(pid);
  return pids;
}

}  // namespace kovra_desktop::testing
