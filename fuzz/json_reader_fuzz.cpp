// Arbitrary bytes through the JSON reader: as a record, as lists, as a value
// skipped whole. Nothing may crash; whatever reads must read again, unchanged,
// from what the writer makes of it in either style; and a text that reads as
// a record is well-formed, so it must also skip.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/json.hpp"

namespace {

using namespace kovra;

// The text is printed by its length, because a string_view need not end in a null byte.
[[noreturn]] void abort_with(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// A record with one field of each kind the reader offers: a required string and an unsigned
// number, three optionals, a list and a map.
struct Entry {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> note;
  std::optional<bool> flag;
  std::optional<std::int64_t> delta;
  std::vector<std::string> tags;
  std::map<std::string, std::uint32_t> counts;
  bool operator==(const Entry&) const = default;
};

// The order here is the index that read_entry's callback receives: 0 is name, and so on up to 6
// for counts.
constexpr json::Field entry_fields[] = {{"name"},         {"size"},        {"note", false},  {"flag", false},
                                        {"delta", false}, {"tags", false}, {"counts", false}};
constexpr json::RecordShape entry_shape{"struct Entry", "struct Entry with 7 elements", entry_fields};

template <typename T>
Status assign(T& into, Result<T> value) {
  if (!value) return fail(std::move(value).error());
  into = std::move(*value);
  return {};
}

Status read_tags(json::Reader& r, std::vector<std::string>& tags) {
  return r.list([&]() -> Status {
    auto tag = r.string();
    if (!tag) return fail(tag.error());
    tags.push_back(*tag);
    return {};
  });
}

Status read_counts(json::Reader& r, std::map<std::string, std::uint32_t>& counts) {
  // counts[key] is assigned on every key, so if the reader passes a key twice, the later value
  // wins.
  return r.object([&](const std::string& key) -> Status { return assign(counts[key], r.u32()); });
}

// A list or map field may also be null, which leaves it empty.
template <typename Read>
Status unless_null(json::Reader& r, Read read) {
  // A null adds nothing to the field. So null, [] and {} all give the same Entry, and the writer
  // can always write an empty array or object.
  auto is_null = r.null();
  if (!is_null) return fail(is_null.error());
  return *is_null ? Status{} : read();
}

Result<Entry> read_entry(json::Reader& r) {
  Entry e;
  KOVRA_TRY(r.record(entry_shape, [&](std::size_t index) -> Status {
    switch (index) {
      case 0: return assign(e.name, r.string());
      case 1: return assign(e.size, r.u64());
      case 2: return assign(e.note, r.optional_string());
      case 3: return assign(e.flag, r.optional_boolean());
      case 4: return assign(e.delta, r.optional_i64());
      case 5: return unless_null(r, [&] { return read_tags(r, e.tags); });
      // default covers index 6, counts, the last of the seven fields.
      default: return unless_null(r, [&] { return read_counts(r, e.counts); });
    }
  }));
  return e;
}

std::string write_entry(const Entry& e, json::Style style) {
  json::Writer w(style);
  w.begin_object();
  w.key("name").string(e.name).key("size").u64(e.size).key("note").optional_string(e.note);
  w.key("flag").optional_boolean(e.flag).key("delta").optional_i64(e.delta);
  w.key("tags").begin_array();
  for (const auto& tag : e.tags) w.string(tag);
  w.end_array();
  w.key("counts").begin_object();
  // Each uint32 count is written with u64; the value is unchanged, so u32 reads it back the same.
  for (const auto& [key, count] : e.counts) w.key(key).u64(count);
  w.end_object();
  w.end_object();
  return w.take();
}

void check_entry(std::string_view text) {
  auto first = json::read_all<Entry>(text, read_entry);
  if (!first) return;
  // A separate reader over the same bytes: any text that reads as a record must also skip whole,
  // up to its end.
  json::Reader skipper(text);
  if (!skipper.skip() || !skipper.end()) abort_with("a record that does not skip", text);
  // The compact and pretty styles must both read back to an Entry equal to the first.
  for (json::Style style : {json::Style::compact, json::Style::pretty}) {
    std::string written = write_entry(*first, style);
    auto second = json::read_all<Entry>(written, read_entry);
    if (!second || *second != *first) abort_with("an entry that did not survive write and read", written);
  }
}

void check_string_list(std::string_view text) {
  std::vector<std::string> tags;
  auto first = json::read_all<bool>(text, [&](json::Reader& r) -> Result<bool> {
    KOVRA_TRY(read_tags(r, tags));
    return true;
  });
  if (!first) return;
  std::string written = "[";
  // Each tag goes through json::quote, so the list must read back to the same strings whatever
  // bytes they hold.
  for (std::size_t i = 0; i < tags.size(); ++i) written += (i ? "," : "") + json::quote(tags[i]);
  written += "]";
  std::vector<std::string> again;
  auto second = json::read_all<bool>(written, [&](json::Reader& r) -> Result<bool> {
    KOVRA_TRY(read_tags(r, again));
    return true;
  });
  if (!second || again != tags) abort_with("a list that did not survive write and read", written);
}

void check_skip(std::string_view text) {
  json::Reader r(text);
  // end is asked only after skip succeeded. line and column are called whether skip succeeded or
  // failed, so they run on every input.
  if (r.skip()) (void)r.end();
  (void)r.line();
  (void)r.column();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_entry(text);
  check_string_list(text);
  check_skip(text);
  return 0;
}
