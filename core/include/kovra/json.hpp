// The project's one JSON reader and writer.
//
// The reader is strict and streaming: a record reads itself through the
// Reader, field by field, with no document tree in between. Its messages and
// positions are part of the system's texts, so they are fixed here: every
// failure is "<message> at line <l> column <c>", the line counted from 1 and
// the column being the number of characters of that line read so far, or
// the bare "<message>" from a reader made with Positions::omitted (for a
// text cut out of a larger one, where a position would point nowhere).
//
// Messages for input that is not well-formed JSON:
//   "EOF while parsing a list", "EOF while parsing an object",
//   "EOF while parsing a string", "EOF while parsing a value",
//   "expected `:`", "expected `,` or `]`", "expected `,` or `}`",
//   "expected ident", "expected value", "expected `\"`", "invalid escape",
//   "invalid number", "number out of range", "invalid unicode code point",
//   "control character (\u0000-\u001F) found while parsing a string",
//   "key must be a string", "lone leading surrogate in hex escape",
//   "trailing comma", "trailing characters", "unexpected end of hex escape",
//   "recursion limit exceeded" (on opening a 129th level of arrays, objects
//   and records, skipped values included).
// Messages for well-formed input of the wrong shape:
//   "invalid type: <found>, expected <expected>"
//   "invalid value: <found>, expected <expected>"
//   "invalid length <n>, expected <length text>"
//   "duplicate field `<key>`", "missing field `<key>`"
// <found> renders the value met: string "text", integer `5`,
// floating point `1.5`, boolean `true`, null, map, sequence.
//
// Threads: a Reader and a Writer each belong to one thread; the free
// functions keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kovra/error.hpp"

namespace kovra::json {

// One field of a record, in the record's key order.
struct Field {
  std::string_view name;
  bool required = true;  // optional fields may be null or left out
};

// What an array form with more values than the record has fields fails
// with: "trailing characters" after the last field's value, or "invalid
// length" giving the array's whole length.
enum class LongArray { trailing_characters, invalid_length };

// How a record presents itself in the reader's messages.
struct RecordShape {
  std::string_view expecting;    // "struct BuildInfo"
  std::string_view length_text;  // "struct BuildInfo with 14 elements"
  std::span<const Field> fields;
  LongArray long_array = LongArray::trailing_characters;
};

// Whether the reader's failures end with " at line <l> column <c>".
enum class Positions { appended, omitted };

class Reader {
 public:
  explicit Reader(std::string_view text, Positions positions = Positions::appended);

  // Plain values. Each skips leading white space and reads one value.
  Result<std::string> string();  // expected "a string"
  Result<bool> boolean();        // expected "a boolean"
  Result<std::uint64_t> u64();   // expected "u64"
  Result<std::int64_t> i64();    // expected "i64"
  Result<std::uint32_t> u32();   // expected "u32"
  // null (or, in a record, a missing key) is absent.
  Result<std::optional<std::string>> optional_string();
  Result<std::optional<bool>> optional_boolean();
  Result<std::optional<std::int64_t>> optional_i64();

  // True, consuming it, when the next value is null.
  Result<bool> null();

  // Skips one whole value of any kind (checked for well-formedness).
  Status skip();
  // Skips one whole value as `skip` does and answers its text, without the
  // white space before it.
  Result<std::string_view> raw();

  // A JSON array whose elements `element` reads, one value per call.
  // Anything else: "invalid type: <found>, expected a sequence".
  Status list(const std::function<Status()>& element);

  // A JSON object; `member` gets each key (escapes decoded) and must read
  // exactly one value. Anything else: "invalid type: <found>, expected a map".
  Status object(const std::function<Status(const std::string& key)>& member);

  // A record: an object with the shape's keys in any order (unknown keys are
  // skipped with their values, a repeated key is "duplicate field", a missing
  // required key "missing field" naming the first in key order), or an array
  // of one value per field in key order ("invalid length" when short; when
  // long, as `shape.long_array` says). `read_field` reads field `index`.
  // Anything else: "invalid type: <found>, expected <shape.expecting>".
  Status record(const RecordShape& shape, const std::function<Status(std::size_t index)>& read_field);

  // After the top-level value: only white space may remain, else
  // "trailing characters".
  Status end();

  // A general-kind error with `message` and the current position (unless
  // positions are omitted).
  Error error(std::string_view message) const;

  // The line (from 1) and column (characters read of that line so far).
  std::size_t line() const;
  std::size_t column() const;

 private:
  struct Impl;
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  Positions positions_;

  friend struct Impl;
};

// Reads a whole text as one value with `read` (which reads exactly one
// value), then requires that only white space follows.
template <typename T, typename F>
Result<T> read_all(std::string_view text, F&& read, Positions positions = Positions::appended) {
  Reader reader(text, positions);
  Result<T> value = read(reader);
  if (!value) return value;
  if (auto end = reader.end(); !end) return std::unexpected(std::move(end).error());
  return value;
}

enum class Style {
  compact,  // no spaces, no line breaks
  pretty,   // two-space indent, one key or element per line, no final line feed
};

// Writes one JSON value. Keys stand in the order they are written.
class Writer {
 public:
  explicit Writer(Style style = Style::compact);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& string(std::string_view value);
  Writer& u64(std::uint64_t value);
  Writer& i64(std::int64_t value);
  Writer& boolean(bool value);
  Writer& null();
  Writer& optional_string(const std::optional<std::string>& value);
  Writer& optional_boolean(std::optional<bool> value);
  Writer& optional_i64(std::optional<std::int64_t> value);
  // A value that is already JSON text (for example a record's own writer).
  Writer& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline();
  Writer& close(char bracket);

  Style style_;
  std::string out_;
  std::string levels_;  // one char per open level: 'o' object, 'a' array
  std::string firsts_;  // parallel to levels_: '1' while no member written yet
  bool after_key_ = false;
};

// `value` as a JSON string literal with the standard escapes; every other
// character is written as it stands (UTF-8). Bytes that are not UTF-8 are
// never written: each ill-formed sequence becomes U+FFFD, as the writer's
// keys and strings do, so that the text is UTF-8 whatever it was given.
std::string quote(std::string_view value);

}  // namespace kovra::json
