#include <blake3.h>
#include <fmt/format.h>

#include "kovra/chunker.hpp"
#include "kovra/text.hpp"

namespace kovra::chunker {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

ChunkHash ChunkHash::of(std::span<const std::uint8_t> data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  ChunkHash hash;
  // A shorter BLAKE3 output is a prefix of the standard 32-byte digest.
  blake3_hasher_finalize(&hasher, hash.bytes.data(), hash.bytes.size());
  return hash;
}

struct ChunkHasher::State {
  blake3_hasher hasher;
};

ChunkHasher::ChunkHasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
ChunkHasher::~ChunkHasher() = default;
ChunkHasher::ChunkHasher(ChunkHasher&&) noexcept = default;
ChunkHasher& ChunkHasher::operator=(ChunkHasher&&) noexcept = default;

void ChunkHasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
}

ChunkHash ChunkHasher::finish() const {
  ChunkHash hash;
  // A shorter BLAKE3 output is a prefix of the standard 32-byte digest.
  blake3_hasher_finalize(&state_->hasher, hash.bytes.data(), hash.bytes.size());
  return hash;
}

Result<ChunkHash> ChunkHash::from_str(std::string_view text) {
  ChunkHash hash;
  if (text.size() != 2 * hash.bytes.size()) {
    return fail_general(fmt::format("expected 32 hex chars, got {}", text.size()));
  }
  for (std::size_t i = 0; i < hash.bytes.size(); ++i) {
    std::string_view pair = text.substr(2 * i, 2);
    // A pair that splits a multi-byte character has no text of its own to show.
    if (!is_valid_utf8(pair)) return fail_general("not hex");
    int high = hex_value(pair[0]);
    int low = hex_value(pair[1]);
    if (high < 0 || low < 0) return fail_general(fmt::format("not hex: {}", debug_quote(pair)));
    hash.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return hash;
}

std::string ChunkHash::fmt() const {
  std::string text(2 * bytes.size(), '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace kovra::chunker
