// ChunkHash::from_str on arbitrary bytes: it must never crash, must accept
// exactly the 32-digit hex texts, and what it accepts must write back as the
// same digits in lower case.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kovra/chunker.hpp"

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kovra::chunker::ChunkHash::from_str(text);

  bool all_hex = size == 32;
  for (char c : text) all_hex = all_hex && is_hex(c);
  check(parsed.has_value() == all_hex);

  if (parsed) {
    std::string written = parsed->fmt();
    check(written == lower(text));
    auto again = kovra::chunker::ChunkHash::from_str(written);
    check(again && *again == *parsed);
    return 0;
  }
  const std::string& message = parsed.error().message;
  if (size != 32) {
    check(message == "expected 32 hex chars, got " + std::to_string(size));
  } else {
    check(message == "not hex" || message.starts_with("not hex: \""));
  }
  return 0;
}
