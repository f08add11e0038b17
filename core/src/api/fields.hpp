// Reading and writing a record as its ordered list of fields, so that each
// record names its keys once and the key order of the object form, the array
// form and the writer cannot drift apart.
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

namespace kovra::api::detail {

template <typename T>
Status assign(T& into, Result<T> value) {
  if (!value) return fail(std::move(value).error());
  into = std::move(*value);
  return {};
}

inline Status read_value(json::Reader& r, std::string& v) { return assign(v, r.string()); }
inline Status read_value(json::Reader& r, std::optional<std::string>& v) { return assign(v, r.optional_string()); }
inline Status read_value(json::Reader& r, std::uint64_t& v) { return assign(v, r.u64()); }
inline Status read_value(json::Reader& r, std::int64_t& v) { return assign(v, r.i64()); }
inline Status read_value(json::Reader& r, std::optional<std::int64_t>& v) { return assign(v, r.optional_i64()); }
inline Status read_value(json::Reader& r, bool& v) { return assign(v, r.boolean()); }
inline Status read_value(json::Reader& r, std::optional<bool>& v) { return assign(v, r.optional_boolean()); }

inline void write_value(json::Writer& w, const std::string& v) { w.string(v); }
inline void write_value(json::Writer& w, const std::optional<std::string>& v) { w.optional_string(v); }
inline void write_value(json::Writer& w, std::uint64_t v) { w.u64(v); }
inline void write_value(json::Writer& w, std::int64_t v) { w.i64(v); }
inline void write_value(json::Writer& w, std::optional<std::int64_t> v) { w.optional_i64(v); }
inline void write_value(json::Writer& w, bool v) { w.boolean(v); }
inline void write_value(json::Writer& w, std::optional<bool> v) { w.optional_boolean(v); }

// A record's keys and the texts its reader's messages use.
template <std::size_t N>
struct Layout {
  std::string_view expecting;
  std::string_view length_text;
  std::array<json::Field, N> fields;

  json::RecordShape shape() const { return {expecting, length_text, fields}; }
};

// Reads the record whose fields, in key order, are `values`.
template <std::size_t N, typename... Values>
Status read_record(json::Reader& reader, const Layout<N>& layout, Values&... values) {
  static_assert(sizeof...(Values) == N, "one value per key");
  return reader.record(layout.shape(), [&](std::size_t index) -> Status {
    Status status = fail(reader.error("field index out of range"));
    std::size_t i = 0;
    ((i++ == index ? (status = read_value(reader, values), 0) : 0), ...);
    return status;
  });
}

// Writes the record as an object with every key, in key order.
template <std::size_t N, typename... Values>
void write_record(json::Writer& writer, const Layout<N>& layout, const Values&... values) {
  static_assert(sizeof...(Values) == N, "one value per key");
  writer.begin_object();
  std::size_t i = 0;
  ((writer.key(layout.fields[i++].name), write_value(writer, values)), ...);
  writer.end_object();
}

}  // namespace kovra::api::detail
