// Faults injected into chunk requests, chosen per run, so that transfer
// code can be tested against a server that misbehaves in known ways.
//
// Threads: FaultPlan is a plain value. One Faults is shared by every worker
// without a lock: its budgets are atomic counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>

#include "kovra/chunker.hpp"

namespace kovra::devserver {

using chunker::ChunkHash;

struct FaultPlan {
  std::uint64_t reset_chunks = 0;                   // reset the connection of the first N chunk requests
  int chunk_status = 0;                             // answer this status instead (0: never)
  std::optional<std::uint64_t> chunk_status_count;  // on the first N requests; none: on all
  bool corrupt_chunks = false;                      // flip the first byte of every chunk served
  std::uint32_t delay_ms = 0;                       // wait before answering each chunk request
  // Answer this status on every request of the named chunk, whatever the
  // budgets above; each code is its own message, so a client's report of
  // several failures tells which one it chose.
  std::map<ChunkHash, int> status_of_chunk;
};

enum class ChunkFault { none, reset, status };

// Hands out the plan's budgets, request by request, across all threads: the
// first `reset_chunks` requests are reset, the status budget is spent on the
// requests after them.
class Faults {
 public:
  explicit Faults(FaultPlan plan) : plan_(plan) {}
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

  // What to do with the next request of chunk `hash`: a named chunk's
  // status comes first and spends no budget.
  ChunkFault next_chunk_request(const ChunkHash& hash);
  // The status of a request answered with ChunkFault::status.
  int status_for(const ChunkHash& hash) const;
  const FaultPlan& plan() const { return plan_; }

 private:
  FaultPlan plan_;
  std::atomic<std::uint64_t> resets_{0};
  std::atomic<std::uint64_t> statuses_{0};
};

}  // namespace kovra::devserver
