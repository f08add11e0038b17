// The desktop's child processes, all started one way: a program found
// through PATH, the desktop's own environment with some variables replaced,
// and the standard streams as the caller asks. Whatever a caller asks, a
// child never sees KOVRA_TOKEN (the desktop's server token), and it starts
// with no signal blocked, whichever thread starts it. run_child is the way
// to run a child and collect what it prints.
//
// Threads: every function may run on any thread; one Child is waited for,
// or handed to reap_child_later, once. The records are plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/error.hpp"

namespace kovra_desktop {

// One of the child's standard streams.
struct ChildStream {
  enum class Kind { inherit, null_device, descriptor };
  Kind kind = Kind::inherit;
  // For `descriptor`: the caller's, duplicated into place; the caller still
  // closes its own copy.
  int fd = -1;
};

struct ChildLaunch {
  std::string program;  // found through PATH; also the child's argv[0]
  std::vector<std::string> args;
  // "NAME=value" entries that take the place of the inherited variables of
  // those names, after the inherited ones and in this order.
  std::vector<std::string> env_set;
  ChildStream in, out, err;
  // A process group of its own, so that kill_child also ends whatever the
  // child has started.
  bool own_process_group = false;
};

struct Child {
  int pid = -1;
  bool own_process_group = false;
};

// The name of a "NAME=value" environment entry.
std::string_view variable_name(std::string_view entry);

// Fails with the system's error when the child cannot be started (a
// program not found on PATH is ENOENT).
kovra::Result<Child> start_child(const ChildLaunch& launch);

// The child's wait status once it has ended (it is then reaped), none
// while it still runs. Does not block.
std::optional<int> child_ended(const Child& child);

// Waits for the child to end and answers its wait status.
int wait_child(const Child& child);

// Kills the child, and its process group when it has one, at once; it
// still has to be waited for unless child_ended has answered.
void kill_child(const Child& child);

// Lets the child run on unwaited for: a thread reaps it when it ends, so
// that it leaves no zombie behind.
void reap_child_later(const Child& child);

// What run_child keeps of each output stream and how long the child may
// run; each is the caller's to set.
struct ChildRunLimits {
  std::size_t out_kept = 0;
  std::size_t err_kept = 0;
  std::chrono::milliseconds time_limit{0};
};

// The first bytes a child printed on one stream, up to what is kept.
struct ChildOutput {
  std::string text;
  bool cut = false;  // it printed more than was kept
};

struct ChildRun {
  int status = 0;        // the wait status
  bool stopped = false;  // it ran past the time limit and was killed
  ChildOutput out, err;
};

// Starts `launch` with its standard output and standard error into pipes of
// its own (whatever `launch` says of those two), reads both until they close
// and the child has exited, and answers how it ended and what it printed.
// What a stream brings past its cap is read and dropped, so that the child
// never blocks on a full pipe. A child still running at the time limit is
// killed, with its process group when it has one, and answered as stopped.
// Fails with the system's error when the pipes or the child cannot be made.
kovra::Result<ChildRun> run_child(ChildLaunch launch, const ChildRunLimits& limits);

}  // namespace kovra_desktop
