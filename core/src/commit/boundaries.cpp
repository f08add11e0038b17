#include "boundaries.hpp"

#include <algorithm>
#include <memory>

#include "parallel.hpp"

namespace kovra::commit {
namespace {

// Boundaries in order: where a run began, then the end of each chunk.
using Run = std::vector<std::uint64_t>;

class Cutter {
 public:
  Cutter(const chunker::FastCdc& cdc, const chunker::ReadAt& read, std::uint64_t size,
         const std::function<bool()>& cancelled)
      : cdc_(cdc), read_(read), size_(size), cancelled_(cancelled) {}

  std::uint64_t size() const { return size_; }

  // The end of the chunk that begins at `from` (< size).
  Result<std::uint64_t> next(std::uint64_t from) const {
    if (cancelled_()) return fail_general("operation cancelled");
    auto length = cdc_.cut_at(read_, from, size_, piece_buffer());
    if (!length) return fail(length.error());
    return from + *length;
  }

 private:
  const chunker::FastCdc& cdc_;
  const chunker::ReadAt& read_;
  std::uint64_t size_;
  const std::function<bool()>& cancelled_;
};

// Cuts from `from`, as if a chunk began there, to the first boundary at or
// past `until`.
Result<Run> cut_run(const Cutter& cutter, std::uint64_t from, std::uint64_t until) {
  Run run{from};
  while (run.back() < until && run.back() < cutter.size()) {
    auto end = cutter.next(run.back());
    if (!end) return fail(end.error());
    run.push_back(*end);
  }
  return run;
}

bool has_boundary(const Run& run, std::uint64_t at) { return std::binary_search(run.begin(), run.end(), at); }

// The cuts from a true boundary `from` on, until one is also a boundary of
// `next` (then they meet there) or none can be any more.
struct Meeting {
  Run cuts;  // after `from`, up to and with the meeting boundary
  bool met = false;
};

Result<Meeting> cut_until_meeting(const Cutter& cutter, std::uint64_t from, const Run& next) {
  Meeting meeting;
  for (std::uint64_t at = from;;) {
    if (has_boundary(next, at)) {
      meeting.met = true;
      return meeting;
    }
    if (at >= next.back()) return meeting;
    auto end = cutter.next(at);
    if (!end) return fail(end.error());
    at = *end;
    meeting.cuts.push_back(at);
  }
}

// Joins the runs into the true sequence, meeting each run from the end of
// the one before it.
Result<Run> join_runs(const Cutter& cutter, std::vector<Run>& runs, std::vector<Meeting>& meetings) {
  Run joined = std::move(runs[0]);
  // Whether joined ends where run k ends, so that its meeting applies.
  bool at_run_end = true;
  for (std::size_t k = 0; k + 1 < runs.size(); ++k) {
    const Run& next = runs[k + 1];
    Meeting meeting;
    if (at_run_end) {
      meeting = std::move(meetings[k]);
    } else {
      auto found = cut_until_meeting(cutter, joined.back(), next);
      if (!found) return fail(found.error());
      meeting = std::move(*found);
    }
    joined.insert(joined.end(), meeting.cuts.begin(), meeting.cuts.end());
    at_run_end = meeting.met;
    if (meeting.met) joined.insert(joined.end(), std::upper_bound(next.begin(), next.end(), joined.back()), next.end());
  }
  return joined;
}

}  // namespace

std::span<std::uint8_t> piece_buffer() {
  // Whole blocks of the wide search follow the history in front.
  constexpr std::size_t kBytes = kPieceSize + 64;
  thread_local std::unique_ptr<std::uint8_t[]> piece = std::make_unique_for_overwrite<std::uint8_t[]>(kBytes);
  return {piece.get(), kBytes};
}

Result<std::vector<std::uint64_t>> find_boundaries(const chunker::FastCdc& cdc, const chunker::ReadAt& read,
                                                   std::uint64_t size, std::uint64_t segment,
                                                   const std::function<bool()>& cancelled) {
  const Cutter cutter(cdc, read, size, cancelled);
  if (size == 0) return Run{0};
  segment = std::max<std::uint64_t>(segment, 1);
  const std::size_t count = static_cast<std::size_t>((size + segment - 1) / segment);
  std::vector<Run> runs(count);
  KOVRA_TRY(files::run_nested(
      count,
      [&](std::size_t k) -> Status {
        const std::uint64_t from = k * segment;
        auto run = cut_run(cutter, from, std::min(size, from + segment));
        if (!run) return fail(run.error());
        runs[k] = std::move(*run);
        return {};
      },
      "commit stopped"));
  std::vector<Meeting> meetings(count);
  KOVRA_TRY(files::run_nested(
      count - 1,
      [&](std::size_t k) -> Status {
        auto meeting = cut_until_meeting(cutter, runs[k].back(), runs[k + 1]);
        if (!meeting) return fail(meeting.error());
        meetings[k] = std::move(*meeting);
        return {};
      },
      "commit stopped"));
  return join_runs(cutter, runs, meetings);
}

}  // namespace kovra::commit
