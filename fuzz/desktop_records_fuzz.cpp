// Arbitrary bytes through the desktop's readers: the preferences file and
// the page's request records. Nothing may crash, and preferences that read
// must read again, unchanged, from the bytes their writer makes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/prefs.hpp"
#include "model/records.hpp"

namespace {

using namespace kovra_desktop;

template <typename Record>
void read_request(std::string_view text) {
  (void)kovra::json::read_all<Record>(text, [](kovra::json::Reader& r) { return Record::deserialize(r); });
}

void prefs_round_trip(std::string_view text) {
  auto first = read_prefs(text);
  if (!first) return;
  const std::string written = write_prefs(*first);
  auto second = read_prefs(written);
  if (!second || *second != *first) {
    std::fprintf(stderr, "preferences did not survive write and read: %s\n", written.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  prefs_round_trip(text);
  read_request<LoginRequest>(text);
  read_request<P4LoginRequest>(text);
  read_request<FetchRequest>(text);
  read_request<PublishRequest>(text);
  return 0;
}
