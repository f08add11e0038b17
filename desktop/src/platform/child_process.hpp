// The desktop's child processes, all started one way: a program found
// through PATH, the desktop's own environment with some variables replaced,
// and the standard streams as the caller asks. Whatever a caller asks, a
// child never sees KOVRA_TOKEN (the desktop's server token), and it starts
// with no signal blocked, whichever thread starts it.
//
// Threads: every function may run on any thread; one Child is waited for,
// or handed to reap_child_later, once. The records are plain values.
#pragma once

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

}  // namespace kovra_desktop
