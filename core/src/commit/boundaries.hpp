// The chunk boundaries of one large file, found by several tasks at once.
//
// A cut depends only on where its chunk began and on the bytes after that,
// so the file is cut from many places at once: one task per segment starts
// at the segment's first byte as if a chunk began there, and cuts on to the
// first boundary at or past the next segment's start. The first segment's
// boundaries are the true ones. From the last of them, the cuts go on one
// chunk at a time until one of them is also a boundary of the next
// segment's run; from there on that run is the true sequence too. Runs
// usually meet within a chunk or two, and these meeting cuts are searched
// for every segment at once as well. Where runs never meet (content whose
// chunks are all of the largest size, cut at other phases), the cuts go on
// one at a time, as a single task would cut them.
//
// The answer is what cutting the file from its start in one pass gives.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kovra/chunker.hpp"
#include "kovra/error.hpp"

namespace kovra::commit {

// The system's segment: a 1 GiB file is cut by 32 tasks.
inline constexpr std::uint64_t kSegmentSize = 32 << 20;

// The buffer this thread reads a large file's pieces into, for the cut
// search and for hashing: 256 KiB, small enough to stay in the core's
// cache between the read and the use, plus the 64 bytes of history the
// cut search keeps in front of its piece.
std::span<std::uint8_t> piece_buffer();
inline constexpr std::size_t kPieceSize = 256 << 10;

// 0, then the end of every chunk of a stream of `size` bytes that `read`
// reads at any offset, on the process-wide pool. `cancelled` is asked
// before every cut ("operation cancelled"); a task group stopped from
// outside ends it with "commit stopped". Read errors are those of
// FastCdc::cut_at.
Result<std::vector<std::uint64_t>> find_boundaries(const chunker::FastCdc& cdc, const chunker::ReadAt& read,
                                                   std::uint64_t size, std::uint64_t segment,
                                                   const std::function<bool()>& cancelled);

}  // namespace kovra::commit
