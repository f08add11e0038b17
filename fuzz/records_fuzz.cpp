// Arbitrary bytes through every reply reader: nothing may crash, and whatever
// reads must read again, unchanged, from what its writer makes of it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kovra/api.hpp"

namespace {

using namespace kovra;

// Prints the rewritten text, not the fuzzer's input, since that text is the one that failed to
// read back equal.
[[noreturn]] void mismatch(const char* what, const std::string& written) {
  std::fprintf(stderr, "%s did not survive write and read: %s\n", what, written.c_str());
  std::abort();
}

// The writer is chosen at compile time from the type read: a vector of strings goes to
// write_game_list, any type write_list accepts goes there, and anything else goes to write_one.
template <typename Read>
void round_trip(const char* what, std::string_view body, Read read) {
  auto first = read(body);
  if (!first) return;
  std::string written;
  // Tested before the write_list case, so a game list always uses its own writer.
  if constexpr (std::is_same_v<std::decay_t<decltype(*first)>, std::vector<std::string>>) {
    written = api::write_game_list(*first);
  } else if constexpr (requires { api::write_list(*first); }) {
    written = api::write_list(*first);
  } else {
    written = api::write_one(*first);
  }
  // What must match is the two values read, not the texts. The writer may format the reply
  // differently from the fuzzed bytes.
  auto second = read(written);
  if (!second || *second != *first) mismatch(what, written);
}

template <typename Request>
void request_round_trip(const char* what, std::string_view body) {
  // Request types read and write themselves through deserialize and serialize, rather than through
  // the api writers.
  auto first = json::read_all<Request>(body, [](json::Reader& r) { return Request::deserialize(r); });
  if (!first) return;
  std::string written = first->serialize();
  auto second = json::read_all<Request>(written, [](json::Reader& r) { return Request::deserialize(r); });
  if (!second || *second != *first) mismatch(what, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // Every reader sees the same bytes independently; one that fails to read skips only its own
  // check.
  round_trip("game list", body, api::read_game_list);
  round_trip("build list", body, api::read_build_list);
  round_trip("stream list", body, api::read_stream_list);
  round_trip("stream history", body, api::read_stream_history);
  round_trip("event list", body, api::read_event_list);
  round_trip("whoami", body, api::read_whoami);
  round_trip("login reply", body, api::read_login_reply);
  request_round_trip<api::FlagBuild>("flag build", body);
  request_round_trip<api::SetStream>("set stream", body);
  request_round_trip<api::DescribeStream>("describe stream", body);
  request_round_trip<api::P4LoginRequest>("p4 login", body);
  return 0;
}
