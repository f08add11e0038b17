// Reading and writing a record as its ordered list of fields (part of the
// json module), so that each record names its keys once and the key order of
// the object form, the array form and the writer cannot drift apart.
//
// A record declares its Layout once and hands its fields, in key order, to
// read_record and write_record. The reader's messages are those of
// json::Reader::record and of the plain value readers.
//
// Threads: the functions keep no state; a Layout is a constant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kovra/error.hpp"
#include "kovra/json.hpp"

namespace kovra::json {

namespace fields_detail {

template <typename T>
Status assign(T& into, Result<T> value) {
  if (!value) return fail(std::move(value).error());
  into = std::move(*value);
  return {};
}

}  // namespace fields_detail

// One reader and one writer per kind of field value.
inline Status read_value(Reader& r, std::string& v) { return fields_detail::assign(v, r.string()); }
inline Status read_value(Reader& r, std::optional<std::string>& v) {
  return fields_detail::assign(v, r.optional_string());
}
inline Status read_value(Reader& r, std::uint64_t& v) { return fields_detail::assign(v, r.u64()); }
inline Status read_value(Reader& r, std::int64_t& v) { return fields_detail::assign(v, r.i64()); }
inline Status read_value(Reader& r, std::optional<std::int64_t>& v) {
  return fields_detail::assign(v, r.optional_i64());
}
inline Status read_value(Reader& r, bool& v) { return fields_detail::assign(v, r.boolean()); }
inline Status read_value(Reader& r, std::optional<bool>& v) { return fields_detail::assign(v, r.optional_boolean()); }

inline void write_value(Writer& w, const std::string& v) { w.string(v); }
inline void write_value(Writer& w, const std::optional<std::string>& v) { w.optional_string(v); }
inline void write_value(Writer& w, std::uint64_t v) { w.u64(v); }
inline void write_value(Writer& w, std::int64_t v) { w.i64(v); }
inline void write_value(Writer& w, std::optional<std::int64_t> v) { w.optional_i64(v); }
inline void write_value(Writer& w, bool v) { w.boolean(v); }
inline void write_value(Writer& w, std::optional<bool> v) { w.optional_boolean(v); }

// A record's keys and the texts its reader's messages use.
template <std::size_t N>
struct Layout {
  std::string_view expecting;    // "struct BuildInfo"
  std::string_view length_text;  // "struct BuildInfo with 14 elements"
  std::array<Field, N> fields;
  LongArray long_array = LongArray::trailing_characters;

  RecordShape shape() const { return {expecting, length_text, fields, long_array}; }
};

// Reads the record whose fields, in key order, are `values`.
template <std::size_t N, typename... Values>
Status read_record(Reader& reader, const Layout<N>& layout, Values&... values) {
  static_assert(sizeof...(Values) == N, "one value per key");
  return reader.record(layout.shape(), [&](std::size_t index) -> Status {
    Status status = fail(reader.error("field index out of range"));
    std::size_t i = 0;
    ((i++ == index ? (status = read_value(reader, values), 0) : 0), ...);
    return status;
  });
}

// Writes an object with the keys `keys` and the values `values`, pairwise,
// in that order.
template <std::size_t N, typename... Values>
void write_object(Writer& writer, const std::array<std::string_view, N>& keys, const Values&... values) {
  static_assert(sizeof...(Values) == N, "one value per key");
  writer.begin_object();
  std::size_t i = 0;
  ((writer.key(keys[i++]), write_value(writer, values)), ...);
  writer.end_object();
}

// Writes the record as an object with every key, in key order.
template <std::size_t N, typename... Values>
void write_record(Writer& writer, const Layout<N>& layout, const Values&... values) {
  static_assert(sizeof...(Values) == N, "one value per key");
  writer.begin_object();
  std::size_t i = 0;
  ((writer.key(layout.fields[i++].name), write_value(writer, values)), ...);
  writer.end_object();
}

// The object of `write_object` as compact JSON text (the store's usage and
// prune reports and the transfer plan, four counts each).
template <typename... Values>
std::string compact_object(const std::array<std::string_view, sizeof...(Values)>& keys, const Values&... values) {
  Writer writer(Style::compact);
  write_object(writer, keys, values...);
  return writer.take();
}

}  // namespace kovra::json
