// A small record read and written the way the project's records are, and
// helpers that turn a read into text for tables of cases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovra/json.hpp"

namespace kovra::json::testing {

// The defaulted == compares all three fields, so a read-back is checked in one comparison.
struct Sample {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> note;
  bool operator==(const Sample&) const = default;
};

// Fields are listed in index order: read_sample_as maps index 0 to name, 1 to size and any other
// to note, so this order must match.
inline constexpr Field sample_fields[] = {{"name"}, {"size"}, {"note", false}};
inline constexpr RecordShape sample_shape{"struct Sample", "struct Sample with 3 elements", sample_fields};

// The shape is a parameter so a test can read the same fields under another shape. The default
// branch treats index 2, and any other index, as note.
inline Result<Sample> read_sample_as(Reader& reader, const RecordShape& shape) {
  Sample s;
  KOVRA_TRY(reader.record(shape, [&](std::size_t index) -> Status {
    switch (index) {
      case 0: {
        auto v = reader.string();
        if (!v) return fail(v.error());
        s.name = *v;
        return {};
      }
      case 1: {
        auto v = reader.u64();
        if (!v) return fail(v.error());
        s.size = *v;
        return {};
      }
      default: {
        auto v = reader.optional_string();
        if (!v) return fail(v.error());
        s.note = *v;
        return {};
      }
    }
  }));
  // s is answered only after record succeeds. A field that record never asks for keeps the default
  // set in Sample.
  return s;
}

inline Result<Sample> read_sample(Reader& reader) { return read_sample_as(reader, sample_shape); }

inline void write_sample(Writer& w, const Sample& s) {
  // note is always written, as null when absent, so optional_string reads it back as nullopt.
  w.begin_object().key("name").string(s.name).key("size").u64(s.size).key("note").optional_string(s.note).end_object();
}

// Stops at the first sample that fails and answers that error.
inline Result<std::vector<Sample>> read_samples(Reader& reader) {
  std::vector<Sample> out;
  KOVRA_TRY(reader.list([&]() -> Status {
    auto s = read_sample(reader);
    if (!s) return fail(s.error());
    out.push_back(*s);
    return {};
  }));
  return out;
}

// "ok", or the error's message.
template <typename T>
std::string outcome(const Result<T>& result) {
  // Turns a Result into one string, so tables of cases can compare it directly.
  return result ? "ok" : result.error().message;
}

}  // namespace kovra::json::testing
