// The reader's values: plain values, lists, objects and records.
#include <fmt/format.h>

#include <limits>
#include <vector>

#include "reader_impl.hpp"

namespace kovra::json {
namespace {

// Names of the expected kind, used in the invalid type messages of the plain readers and
// containers.
constexpr std::string_view expect_string = "a string";
constexpr std::string_view expect_boolean = "a boolean";
constexpr std::string_view expect_sequence = "a sequence";
constexpr std::string_view expect_map = "a map";

}  // namespace

Reader::Reader(std::string_view text, Positions positions) : text_(text), positions_(positions) {}

// ---- plain values ---------------------------------------------------------

Result<std::string> Reader::string() {
  auto peek = Impl::skip_whitespace(*this);
  if (!peek) return fail(Impl::peek_error(*this, msg::eof_value));
  // On a wrong kind, invalid_type reads the value at hand to name it, so the error stands just
  // after that value.
  if (*peek != '"') return fail(Impl::invalid_type(*this, expect_string));
  Impl::eat(*this);
  return Impl::string_body(*this);
}

Result<bool> Reader::boolean() {
  auto peek = Impl::skip_whitespace(*this);
  if (!peek) return fail(Impl::peek_error(*this, msg::eof_value));
  if (*peek != 't' && *peek != 'f') return fail(Impl::invalid_type(*this, expect_boolean));
  Impl::eat(*this);
  // The first letter was eaten above, so only the rest of true or false is matched; peek still
  // holds that letter and picks the result.
  KOVRA_TRY(Impl::ident(*this, *peek == 't' ? "rue" : "alse"));
  return *peek == 't';
}

namespace {

template <typename T>
Result<T> to_integer(Reader& r, const Number& n, std::string_view expected) {
  using Limits = std::numeric_limits<T>;
  bool in_range = false;
  // Each kind is checked against T's range: a u64 must not exceed max, and an i64 (always negative
  // here) must not be below min, which only a signed T allows. Kinds big and f64 leave in_range
  // false.
  if (n.kind == Number::Kind::u64) in_range = n.u <= static_cast<std::uint64_t>(Limits::max());
  if (n.kind == Number::Kind::i64) in_range = Limits::is_signed && n.i >= static_cast<std::int64_t>(Limits::min());
  if (in_range) return n.kind == Number::Kind::u64 ? static_cast<T>(n.u) : static_cast<T>(n.i);
  // A fraction or an exponent never makes an integer, not even 5.0.
  const char* what = n.kind == Number::Kind::f64 ? "invalid type" : "invalid value";
  return fail(r.error(fmt::format("{}: {}, expected {}", what, describe(n), expected)));
}

}  // namespace

// Impl::integer rejects anything that is not a number; to_integer then checks the range and names
// the value when it does not fit.
Result<std::uint64_t> Reader::u64() {
  auto n = Impl::integer(*this, "u64");
  if (!n) return fail(std::move(n).error());
  return to_integer<std::uint64_t>(*this, *n, "u64");
}

Result<std::int64_t> Reader::i64() {
  auto n = Impl::integer(*this, "i64");
  if (!n) return fail(std::move(n).error());
  return to_integer<std::int64_t>(*this, *n, "i64");
}

Result<std::uint32_t> Reader::u32() {
  auto n = Impl::integer(*this, "u32");
  if (!n) return fail(std::move(n).error());
  return to_integer<std::uint32_t>(*this, *n, "u32");
}

Result<bool> Reader::null() {
  // Anything but n, including the end of the text, is left unread and answers false, so the caller
  // reads the value from the same place.
  if (Impl::skip_whitespace(*this) != 'n') return false;
  Impl::eat(*this);
  KOVRA_TRY(Impl::ident(*this, "ull"));
  return true;
}

namespace {

template <typename T, typename Read>
Result<std::optional<T>> read_optional(Reader& r, Read read) {
  // A null is consumed and gives an empty optional; otherwise read parses the value from the
  // position null left untouched. A broken literal such as nul fails here.
  auto is_null = r.null();
  if (!is_null) return fail(std::move(is_null).error());
  if (*is_null) return std::optional<T>();
  auto value = read();
  if (!value) return fail(std::move(value).error());
  return std::optional<T>(std::move(*value));
}

}  // namespace

Result<std::optional<std::string>> Reader::optional_string() {
  return read_optional<std::string>(*this, [this] { return string(); });
}

Result<std::optional<bool>> Reader::optional_boolean() {
  return read_optional<bool>(*this, [this] { return boolean(); });
}

Result<std::optional<std::int64_t>> Reader::optional_i64() {
  return read_optional<std::int64_t>(*this, [this] { return i64(); });
}

Status Reader::skip() { return Impl::skip_value(*this); }

Result<std::string_view> Reader::raw() {
  // Whitespace is skipped first so the slice starts at the value's first byte; it ends right after
  // the value, without the whitespace that follows.
  Impl::skip_whitespace(*this);
  const std::size_t start = pos_;
  KOVRA_TRY(Impl::skip_value(*this));
  return text_.substr(start, pos_ - start);
}

Status Reader::end() {
  // Any byte left after the value that is not whitespace fails as trailing characters.
  if (Impl::skip_whitespace(*this)) return fail(Impl::peek_error(*this, msg::trailing_characters));
  return {};
}

Error Reader::error(std::string_view message) const { return Impl::error(*this, message); }

// ---- containers -----------------------------------------------------------

Status Reader::Impl::enter(Reader& r) {
  // With max_depth levels already entered, one more fails before the count changes, so depth stays
  // balanced with the Level guards.
  if (r.depth_ >= max_depth) return fail(peek_error(r, msg::recursion_limit));
  ++r.depth_;
  return {};
}

// first tells whether an element was read yet: the first needs no comma, every later one must
// follow a comma, and a comma directly before ] is a trailing comma. The flag is cleared here, so
// callers' loops keep no state of their own.
Result<bool> Reader::Impl::has_next_element(Reader& r, bool& first) {
  auto peek = skip_whitespace(r);
  if (!peek) return fail(peek_error(r, msg::eof_list));
  if (*peek == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  // ] has been ruled out above, so any other byte here is a missing separator.
  if (*peek != ',') return fail(peek_error(r, msg::expected_list_comma));
  eat(r);
  peek = skip_whitespace(r);
  if (!peek) return fail(peek_error(r, msg::eof_value));
  if (*peek == ']') return fail(peek_error(r, msg::trailing_comma));
  return true;
}

Result<bool> Reader::Impl::has_next_key(Reader& r, bool& first) {
  auto peek = skip_whitespace(r);
  if (!peek) return fail(peek_error(r, msg::eof_object));
  if (*peek == '}') return false;
  if (first) {
    first = false;
    // The first key must already start with a quote; key() then reads it from that quote.
    if (*peek != '"') return fail(peek_error(r, msg::key_not_string));
    return true;
  }
  if (*peek != ',') return fail(peek_error(r, msg::expected_object_comma));
  eat(r);
  peek = skip_whitespace(r);
  if (!peek) return fail(peek_error(r, msg::eof_value));
  if (*peek == '}') return fail(peek_error(r, msg::trailing_comma));
  if (*peek != '"') return fail(peek_error(r, msg::key_not_string));
  return true;
}

Result<std::string> Reader::Impl::key(Reader& r) {
  eat(r);  // the opening quote, already seen
  return string_body(r);
}

Status Reader::Impl::colon(Reader& r) {
  auto peek = skip_whitespace(r);
  if (!peek) return fail(peek_error(r, msg::eof_object));
  if (*peek != ':') return fail(peek_error(r, msg::expected_colon));
  eat(r);
  return {};
}

Status Reader::Impl::end_list(Reader& r) {
  auto peek = skip_whitespace(r);
  if (!peek) return fail(peek_error(r, msg::eof_list));
  if (*peek == ']') {
    eat(r);
    return {};
  }
  // A comma where the list should close is a trailing comma only when ] follows it; otherwise more
  // elements follow than the caller read.
  if (*peek == ',') {
    eat(r);
    bool closes = skip_whitespace(r) == ']';
    return fail(peek_error(r, closes ? msg::trailing_comma : msg::trailing_characters));
  }
  return fail(peek_error(r, msg::trailing_characters));
}

Status Reader::Impl::end_object(Reader& r) {
  auto peek = skip_whitespace(r);
  if (!peek) return fail(peek_error(r, msg::eof_object));
  if (*peek == '}') {
    eat(r);
    return {};
  }
  // Where } is expected, a comma counts as a trailing comma and anything else as trailing
  // characters.
  return fail(peek_error(r, *peek == ',' ? msg::trailing_comma : msg::trailing_characters));
}

Status Reader::list(const std::function<Status()>& element) {
  auto peek = Impl::skip_whitespace(*this);
  if (!peek) return fail(Impl::peek_error(*this, msg::eof_value));
  if (*peek != '[') return fail(Impl::invalid_type(*this, expect_sequence));
  KOVRA_TRY(Impl::enter(*this));
  {
    // Level gives the depth back on every exit from this block, the early failing returns
    // included.
    Impl::Level level(*this);
    Impl::eat(*this);
    bool first = true;
    for (;;) {
      auto more = Impl::has_next_element(*this, first);
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      // element must consume exactly one value; its failure ends the list with that error.
      KOVRA_TRY(element());
    }
  }
  return Impl::end_list(*this);
}

Status Reader::object(const std::function<Status(const std::string& key)>& member) {
  auto peek = Impl::skip_whitespace(*this);
  if (!peek) return fail(Impl::peek_error(*this, msg::eof_value));
  if (*peek != '{') return fail(Impl::invalid_type(*this, expect_map));
  KOVRA_TRY(Impl::enter(*this));
  {
    Impl::Level level(*this);
    Impl::eat(*this);
    bool first = true;
    for (;;) {
      auto more = Impl::has_next_key(*this, first);
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      auto name = Impl::key(*this);
      if (!name) return fail(std::move(name).error());
      KOVRA_TRY(Impl::colon(*this));
      // member gets the decoded key and must consume the value, for instance with skip when the
      // key is not wanted.
      KOVRA_TRY(member(*name));
    }
  }
  return Impl::end_object(*this);
}

// ---- records --------------------------------------------------------------

Status Reader::record(const RecordShape& shape, const std::function<Status(std::size_t index)>& read_field) {
  auto peek = Impl::skip_whitespace(*this);
  if (!peek) return fail(Impl::peek_error(*this, msg::eof_value));
  // A record is read from an object keyed by field names or from an array in field order; any
  // other value is an invalid type naming shape.expecting.
  if (*peek == '{') return Impl::record_object(*this, shape, read_field);
  if (*peek == '[') return Impl::record_array(*this, shape, read_field);
  return fail(Impl::invalid_type(*this, shape.expecting));
}

// Failures of the record's shape (a repeated, missing or short field) stand
// where the container was closed, so the container is closed first.
Status Reader::Impl::record_object(Reader& r, const RecordShape& shape,
                                   const std::function<Status(std::size_t)>& read_field) {
  KOVRA_TRY(enter(r));
  std::string shape_failure;
  {
    Level level(r);
    eat(r);
    // seen marks the fields read so far, first to catch duplicates and then to find required
    // fields still missing.
    std::vector<bool> seen(shape.fields.size(), false);
    bool first = true;
    for (;;) {
      auto more = has_next_key(r, first);
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      auto name = key(r);
      if (!name) return fail(std::move(name).error());
      std::size_t index = 0;
      while (index < shape.fields.size() && shape.fields[index].name != *name) ++index;
      const bool known = index < shape.fields.size();
      if (known && seen[index]) {
        shape_failure = fmt::format("duplicate field `{}`", *name);
        // A duplicate stops reading before its colon and value; closing then fails at that colon,
        // but that close error is dropped in favour of this message.
        break;
      }
      KOVRA_TRY(colon(r));
      if (!known) {
        // Unknown keys have their value skipped and never reach read_field.
        KOVRA_TRY(skip_value(r));
        continue;
      }
      seen[index] = true;
      KOVRA_TRY(read_field(index));
    }
    // Only the first missing required field in shape order is reported, and only when no duplicate
    // was found.
    for (std::size_t i = 0; i < shape.fields.size() && shape_failure.empty(); ++i)
      if (shape.fields[i].required && !seen[i]) shape_failure = fmt::format("missing field `{}`", shape.fields[i].name);
  }
  // Closing first moves the offset past }, so the shape failure stands where the container ended;
  // the close result is returned only when the shape was fine.
  Status closed = end_object(r);
  if (!shape_failure.empty()) return fail(error(r, shape_failure));
  return closed;
}

Status Reader::Impl::record_array(Reader& r, const RecordShape& shape,
                                  const std::function<Status(std::size_t)>& read_field) {
  KOVRA_TRY(enter(r));
  std::string shape_failure;
  {
    Level level(r);
    eat(r);
    bool first = true;
    // Fields are read strictly by position; running out early gives invalid length with the count
    // read so far, e.g. [1] against three fields gives invalid length 1.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      auto more = has_next_element(r, first);
      if (!more) return fail(std::move(more).error());
      if (!*more) {
        shape_failure = fmt::format("invalid length {}, expected {}", i, shape.length_text);
        break;
      }
      KOVRA_TRY(read_field(i));
    }
    // With invalid_length, extra elements are skipped and counted so the message names the whole
    // length: five elements against three fields give invalid length 5. Other settings leave
    // extras to end_list, which fails on the comma.
    if (shape_failure.empty() && shape.long_array == LongArray::invalid_length) {
      std::size_t length = shape.fields.size();
      for (;;) {
        auto more = has_next_element(r, first);
        if (!more) return fail(std::move(more).error());
        if (!*more) break;
        KOVRA_TRY(skip_value(r));
        ++length;
      }
      if (length > shape.fields.size())
        shape_failure = fmt::format("invalid length {}, expected {}", length, shape.length_text);
    }
  }
  // As for objects, the array is closed before the shape failure is reported, so that failure
  // stands at the closing bracket.
  Status closed = end_list(r);
  if (!shape_failure.empty()) return fail(error(r, shape_failure));
  return closed;
}

}  // namespace kovra::json
