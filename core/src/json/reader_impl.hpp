// Reader internals shared by the reader's source files. Positions follow two
// rules: an error about what has been consumed is placed at the current
// offset, an error about the byte just looked at counts that byte as read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/json.hpp"

namespace kovra::json {

namespace msg {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view out_of_range = "number out of range";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_not_string = "key must be a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

// This many nested arrays or objects read; one more fails.
inline constexpr int max_depth = 128;

// A number as the text wrote it: an integer that fits u64 or i64, an
// integer beyond both (kept as its digits), or a double (a fraction or an
// exponent).
struct Number {
  enum class Kind { u64, i64, big, f64 };
  Kind kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::string digits;  // big: the integer as written, sign included
  double f = 0;
};

// Line (from 1) and column (characters of that line) of a byte offset.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
Position position_of(std::string_view text, std::size_t offset);

// `found` for "invalid type" and "invalid value" messages.
std::string describe(const Number& number);
std::string describe_float(double value);

struct Reader::Impl {
  // ---- positions and errors
  static Error error_at(const Reader& r, std::size_t offset, std::string_view message);
  static Error error(const Reader& r, std::string_view message);       // at the offset
  static Error peek_error(const Reader& r, std::string_view message);  // past the next byte

  // ---- bytes
  static bool at_end(const Reader& r) { return r.pos_ >= r.text_.size(); }
  static char peek_or_null(const Reader& r) { return at_end(r) ? '\0' : r.text_[r.pos_]; }
  static void eat(Reader& r) { ++r.pos_; }
  // Skips white space; the next byte, or none at the end of the text.
  static std::optional<char> skip_whitespace(Reader& r);

  // ---- scalars (the first byte already consumed where noted)
  static Status ident(Reader& r, std::string_view rest);  // after its first letter
  static Result<std::string> string_body(Reader& r);      // after the opening quote
  static Status ignore_string_body(Reader& r);            // after the opening quote
  static Result<std::uint16_t> hex4(Reader& r);
  static Status escape(Reader& r, std::string& out);          // after the backslash
  static Status unicode_escape(Reader& r, std::string& out);  // after "\\u"
  static Status ignore_escape(Reader& r);                     // after the backslash
  static Result<Number> number(Reader& r, bool positive);     // after '-' when negative
  static Status ignore_number(Reader& r);                     // after '-' when negative
  // Reads the value at hand to name it in "invalid type: ..., expected <expected>".
  static Error invalid_type(Reader& r, std::string_view expected);
  // Reads a number where an integer is expected.
  static Result<Number> integer(Reader& r, std::string_view expected);

  // ---- containers
  static Status enter(Reader& r);  // counts one level of nesting
  static void leave(Reader& r) { --r.depth_; }
  // Leaves the level entered last, however its reading ends.
  class Level {
   public:
    explicit Level(Reader& r) : r_(r) {}
    ~Level() { leave(r_); }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Reader& r_;
  };
  static Result<bool> has_next_element(Reader& r, bool& first);
  static Result<bool> has_next_key(Reader& r, bool& first);
  static Result<std::string> key(Reader& r);  // at the key's opening quote
  static Status colon(Reader& r);
  static Status end_list(Reader& r);
  static Status end_object(Reader& r);
  static Status skip_value(Reader& r);

  // ---- records
  static Status record_object(Reader& r, const RecordShape& shape,
                              const std::function<Status(std::size_t)>& read_field);
  static Status record_array(Reader& r, const RecordShape& shape, const std::function<Status(std::size_t)>& read_field);
};

}  // namespace kovra::json
