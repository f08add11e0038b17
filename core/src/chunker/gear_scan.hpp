// The gear-hash search shared by the cut loop and its wide SIMD form.
//
// Written per byte, the hash is h[j] = 2 * h[j-1] + gear[b[j]] (64-bit
// wrap), and a position j meets a mask when h[j] & mask == 0. Bit k of
// h[j] depends only on the bytes j-k..j, and every mask lies in the low 48
// bits, so once 48 bytes have been hashed a position's test depends only on
// the 48 bytes ending at it. That is what lets the wide form cut a run of
// bytes into independent streams.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra::chunker::detail {

// How many bytes before a position the wide search may look at.
inline constexpr std::size_t kGearHistory = 64;
// The wide search's unit of work.
inline constexpr std::size_t kWideBlock = 64 << 10;

// The low 48 bits of h[j], from the 48 bytes ending at j (j >= 47).
std::uint64_t gear_hash_at(const std::uint8_t* data, std::size_t j, const std::uint64_t* gear);

struct WideScan {
  std::size_t stop;  // the hit, or where the search stopped without one
  bool hit;
};

// True when this processor runs the wide search.
bool wide_scan_available();

// Searches [from, to) of `data` for the first j that meets `mask`, in whole
// blocks only: without a hit it stops at the end of the last whole block,
// which is `from` when fewer than one block's bytes are left. The bytes
// [from - kGearHistory, from) must be readable and already hashed.
WideScan wide_gear_scan(const std::uint8_t* data, std::size_t from, std::size_t to, std::uint64_t mask,
                        const std::uint64_t* gear);

}  // namespace kovra::chunker::detail
