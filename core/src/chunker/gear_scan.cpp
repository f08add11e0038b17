#include "gear_scan.hpp"

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector and then warn about it where they are inlined; the warning is
// tied to the header's lines, so it is silenced around the include.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace kovra::chunker::detail {

std::uint64_t gear_hash_at(const std::uint8_t* data, std::size_t j, const std::uint64_t* gear) {
  std::uint64_t h = 0;
  for (std::size_t k = j - 47; k <= j; ++k) h = (h << 1) + gear[data[k]];
  return h;
}

#if defined(__x86_64__)

bool wide_scan_available() {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
  return available;
}

// Everything below runs only where wide_scan_available() said so.
#define KOVRA_WIDE __attribute__((target("avx512f,avx512bw,avx512vbmi")))

namespace {

// A block is kStreams streams of kStreamLength bytes, searched side by side
// in 32-bit lanes: the low 32 bits of h[j] need only 32 bytes of history,
// and a position can only meet the mask if they meet its low half. Each
// such candidate is then tested exactly on its 48 bytes.
constexpr std::size_t kStreams = 16;
constexpr std::size_t kStreamLength = 4096;
constexpr std::size_t kBlock = kStreams * kStreamLength;
static_assert(kBlock == kWideBlock);
constexpr std::size_t kRows = 64;  // bytes of each stream loaded at a time

// Byte k of the low 32 bits of every gear entry, as 4 x 256-byte tables for
// byte lookups (vpermi2b reaches 128 entries; the top index bit picks the
// half).
struct GearPlanes {
  __m512i t[4][4];

  KOVRA_WIDE explicit GearPlanes(const std::uint64_t* gear) {
    alignas(64) std::uint8_t bytes[4][256];
    for (int i = 0; i < 256; ++i) {
      for (int k = 0; k < 4; ++k) bytes[k][i] = static_cast<std::uint8_t>(gear[i] >> (8 * k));
    }
    for (int k = 0; k < 4; ++k) {
      for (int q = 0; q < 4; ++q) t[k][q] = _mm512_load_si512(bytes[k] + 64 * q);
    }
  }

  KOVRA_WIDE __m512i lookup(int k, __m512i index, __mmask64 high) const {
    __m512i low_half = _mm512_permutex2var_epi8(t[k][0], index, t[k][1]);
    __m512i high_half = _mm512_permutex2var_epi8(t[k][2], index, t[k][3]);
    return _mm512_mask_blend_epi8(high, low_half, high_half);
  }
};

// Transposes 16 rows of 16 dwords, so that row i afterwards holds dword i of
// every input row.
KOVRA_WIDE inline void transpose16(__m512i* r) {
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 8; ++i) {
    int q = i / 4 * 8 + i % 4;
    t[q] = _mm512_shuffle_i32x4(r[q], r[q + 4], 0x88);
    t[q + 4] = _mm512_shuffle_i32x4(r[q], r[q + 4], 0xDD);
  }
  for (int q = 0; q < 8; ++q) {
    r[q] = _mm512_shuffle_i32x4(t[q], t[q + 8], 0x88);
    r[q + 8] = _mm512_shuffle_i32x4(t[q], t[q + 8], 0xDD);
  }
}

// The 32-bit hashes of the 16 streams. Lane layout: state[r] holds, in
// 128-bit lane n, the hash of stream 4n + r repeated four times.
struct StreamHashes {
  __m512i state[4];

  KOVRA_WIDE StreamHashes() {
    for (auto& s : state) s = _mm512_setzero_si512();
  }

  // Advances every stream by 4 bytes; `x` holds dword s = the next 4 bytes
  // of stream s. hits[r] gets bit 4n + m for stream 4n + r at its byte m
  // whose low 32 bits meet `mask`.
  KOVRA_WIDE void advance(const GearPlanes& planes, __m512i x, __m512i mask, __mmask16& hits0, __mmask16& hits1,
                          __mmask16& hits2, __mmask16& hits3) {
    __mmask64 high = _mm512_movepi8_mask(x);
    __m512i p0 = planes.lookup(0, x, high), p1 = planes.lookup(1, x, high);
    __m512i p2 = planes.lookup(2, x, high), p3 = planes.lookup(3, x, high);
    // Reassemble bytes into dwords: the r-th vector holds, in 128-bit lane
    // n, the gear values of stream 4n + r's four bytes in order.
    __m512i c0 = _mm512_unpacklo_epi8(p0, p1), c1 = _mm512_unpackhi_epi8(p0, p1);
    __m512i d0 = _mm512_unpacklo_epi8(p2, p3), d1 = _mm512_unpackhi_epi8(p2, p3);
    hits0 = step(state[0], _mm512_unpacklo_epi16(c0, d0), mask);
    hits1 = step(state[1], _mm512_unpackhi_epi16(c0, d0), mask);
    hits2 = step(state[2], _mm512_unpacklo_epi16(c1, d1), mask);
    hits3 = step(state[3], _mm512_unpackhi_epi16(c1, d1), mask);
  }

 private:
  // h[m] = (h[-1] << (m + 1)) + sum over i <= m of g[i] << (m - i), the sum
  // by doubling.
  KOVRA_WIDE static __mmask16 step(__m512i& h, __m512i g, __m512i mask) {
    const __m512i shifts = _mm512_set_epi32(4, 3, 2, 1, 4, 3, 2, 1, 4, 3, 2, 1, 4, 3, 2, 1);
    __m512i z = g;
    z = _mm512_add_epi32(z, _mm512_slli_epi32(_mm512_bslli_epi128(z, 4), 1));
    z = _mm512_add_epi32(z, _mm512_slli_epi32(_mm512_bslli_epi128(z, 8), 2));
    __m512i next = _mm512_add_epi32(z, _mm512_sllv_epi32(h, shifts));
    h = _mm512_shuffle_epi32(next, _MM_PERM_DDDD);
    return _mm512_testn_epi32_mask(next, mask);
  }
};

// The next kRows bytes of every stream, from `at` on, as kRows / 4 vectors
// of one dword per stream.
KOVRA_WIDE inline void load_rows(const std::uint8_t* at, __m512i* rows) {
  for (std::size_t s = 0; s < kStreams; ++s) rows[s] = _mm512_loadu_si512(at + s * kStreamLength);
  transpose16(rows);
}

// The first exact hit in the block at `block`, or kNoHit.
constexpr std::size_t kNoHit = ~std::size_t{0};

KOVRA_WIDE std::size_t scan_block(const std::uint8_t* data, std::size_t block, std::uint64_t mask,
                                  const std::uint64_t* gear, const GearPlanes& planes) {
  const __m512i mask_low = _mm512_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(mask)));
  StreamHashes hashes;
  __m512i rows[kStreams];
  __mmask16 h0, h1, h2, h3;
  // 32 bytes of history fill the 32-bit hashes of every stream.
  load_rows(data + block - kRows, rows);
  for (std::size_t i = 8; i < kRows / 4; ++i) hashes.advance(planes, rows[i], mask_low, h0, h1, h2, h3);

  std::size_t first = kNoHit;
  for (std::size_t t = 0; t < kStreamLength; t += kRows) {
    load_rows(data + block + t, rows);
    for (std::size_t i = 0; i < kRows / 4; ++i) {
      hashes.advance(planes, rows[i], mask_low, h0, h1, h2, h3);
      __mmask16 any = _kor_mask16(_kor_mask16(h0, h1), _kor_mask16(h2, h3));
      if (_kortestz_mask16_u8(any, any)) [[likely]]
        continue;
      const __mmask16 hits[4] = {h0, h1, h2, h3};
      for (unsigned r = 0; r < 4; ++r) {
        for (unsigned bits = hits[r]; bits != 0; bits &= bits - 1) {
          unsigned lane = static_cast<unsigned>(__builtin_ctz(bits));
          std::size_t stream = 4 * (lane / 4) + r;
          std::size_t j = block + stream * kStreamLength + t + 4 * i + lane % 4;
          if (j < first && (gear_hash_at(data, j, gear) & mask) == 0) first = j;
        }
      }
    }
  }
  return first;
}

}  // namespace

KOVRA_WIDE WideScan wide_gear_scan(const std::uint8_t* data, std::size_t from, std::size_t to, std::uint64_t mask,
                                   const std::uint64_t* gear) {
  if (to < from || to - from < kBlock) return {from, false};
  const GearPlanes planes(gear);
  std::size_t block = from;
  for (; to - block >= kBlock; block += kBlock) {
    std::size_t hit = scan_block(data, block, mask, gear, planes);
    if (hit != kNoHit) return {hit, true};
  }
  return {block, false};
}

#undef KOVRA_WIDE

#else

bool wide_scan_available() { return false; }

WideScan wide_gear_scan(const std::uint8_t*, std::size_t from, std::size_t, std::uint64_t, const std::uint64_t*) {
  return {from, false};
}

#endif

}  // namespace kovra::chunker::detail
