// The shared progress record of one long operation (fetch, stage, publish).
//
// Threads: any thread may read or write a Progress at any time (its fields
// are atomics); the workers of the operation write it, the reporter and the
// cancelling command read and set it.
#pragma once

#include <atomic>
#include <cstdint>

namespace kovra {

// Made once per operation with every field zero or false and shared by
// reference counting (callers hold a std::shared_ptr<Progress>; functions
// that work on it take Progress&). Each field is read and written on its
// own with relaxed atomics; nothing orders one field against another.
//
// Phase rules, followed by every function that takes a Progress:
// - at the start of a phase the worker stores 0 into `done`, then the
//   phase's byte total into `total`;
// - after each chunk is finished the worker adds its length to `done`;
// - before each chunk the worker tests `cancelled` and, when set, ends with
//   a general-kind error ("operation cancelled" or "fetch cancelled");
// - `cancelled` is never cleared; a new operation gets a new record.
struct Progress {
  std::atomic<std::uint64_t> total{0};  // bytes the current phase will process
  std::atomic<std::uint64_t> done{0};   // bytes processed so far in this phase
  std::atomic<bool> cancelled{false};   // set when the user cancels

  // Starts a phase: done first, then total, so that a reader never sees
  // the old phase's done against the new phase's total growing past it.
  void begin_phase(std::uint64_t phase_total) {
    done.store(0, std::memory_order_relaxed);
    total.store(phase_total, std::memory_order_relaxed);
  }
  void add_done(std::uint64_t bytes) { done.fetch_add(bytes, std::memory_order_relaxed); }
  bool is_cancelled() const { return cancelled.load(std::memory_order_relaxed); }
  void cancel() { cancelled.store(true, std::memory_order_relaxed); }
};

}  // namespace kovra
