// Positions, white space and the scalar values of the reader.
#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "kovra/text.hpp"
#include "reader_impl.hpp"

namespace kovra::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) {
  // Encodes a code point as one to four UTF-8 bytes chosen by its range; the shown callers pass at
  // most 0x10FFFF. For example, U+20AC takes the three-byte branch: E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The one-character escapes JSON allows after a backslash.
bool is_simple_escape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    default: return false;
  }
}

char simple_escape_value(char c) {
  switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;  // '"', '\\', '/'
  }
}

// Bytes at which the fast scan of a string body must stop: the closing quote, a backslash, or a
// control byte below 0x20.
bool is_string_stop(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

// True when a number that does not fit a double is too large rather than too
// small: its first significant digit stands above the units place.
bool too_large(std::string_view number) {
  // magnitude is the power of ten of the first nonzero digit: 123.4 gives 3 - 0 - 1 = 2, and 0.05
  // gives -1 - 1 = -2.
  std::size_t i = number.starts_with('-') ? 1 : 0;
  std::int64_t magnitude = 0;
  bool found = false;
  const std::size_t integer_start = i;
  while (i < number.size() && is_digit(number[i])) ++i;
  for (std::size_t k = integer_start; k < i && !found; ++k) {
    if (number[k] != '0') {
      magnitude = static_cast<std::int64_t>(i - k) - 1;
      found = true;
    }
  }
  if (i < number.size() && number[i] == '.') {
    const std::size_t fraction_start = ++i;
    for (; i < number.size() && is_digit(number[i]); ++i) {
      if (!found && number[i] != '0') {
        magnitude = -static_cast<std::int64_t>(i - fraction_start) - 1;
        found = true;
      }
    }
  }
  // A number without a nonzero digit counts as not too large.
  if (!found) return false;
  std::int64_t exponent = 0;
  bool negative = false;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    for (; i < number.size() && is_digit(number[i]); ++i)
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (number[i] - '0');
  }
  // Example: 1e400 gives 0 + 400 > 0, too large; 0.1e-400 gives -1 - 400, too small.
  return magnitude + (negative ? -exponent : exponent) > 0;
}

Number big_integer(std::string_view digits) {
  Number n;
  n.kind = Number::Kind::big;
  n.digits = digits;
  return n;
}

// `digits` is the integer's text, for when it lies below the i64 range.
Number integer_number(bool positive, std::uint64_t significand, std::string_view digits) {
  // Negative integers down to -2^63 fit i64; a larger magnitude keeps its text as a big integer.
  if (!positive && significand > (std::uint64_t{1} << 63)) return big_integer(digits);
  Number n;
  if (positive) {
    // Non-negative integers are always kind u64, so kind i64 holds only negatives.
    n.kind = Number::Kind::u64;
    n.u = significand;
  } else if (significand == 0) {
    // -0 reads as a float.
    n.kind = Number::Kind::f64;
    n.f = -0.0;
  } else {
    n.kind = Number::Kind::i64;
    // Unsigned negation, then conversion: significand 5 gives -5, and 2^63 gives the i64 minimum.
    n.i = static_cast<std::int64_t>(0 - significand);
  }
  return n;
}

Number float_number(double value) {
  Number n;
  n.kind = Number::Kind::f64;
  n.f = value;
  return n;
}

}  // namespace

// ---- positions and errors -------------------------------------------------

Position position_of(std::string_view text, std::size_t offset) {
  // Offsets past the end are clamped to the text's length, so a peek_error on the last byte still
  // gets a position.
  std::string_view head = text.substr(0, std::min(offset, text.size()));
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  // A character is counted at its first byte, so each UTF-8 sequence once.
  for (char c : head.substr(line_start))
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++p.column;
  return p;
}

// Both accessors recount from the start of the text on each call, in time proportional to the
// offset.
std::size_t Reader::line() const { return position_of(text_, pos_).line; }
std::size_t Reader::column() const { return position_of(text_, pos_).column; }

Error Reader::Impl::error_at(const Reader& r, std::size_t offset, std::string_view message) {
  // With positions omitted the message stands bare, without line or column.
  if (r.positions_ == Positions::omitted) return Error::general(std::string(message));
  Position p = position_of(r.text_, offset);
  return Error::general(fmt::format("{} at line {} column {}", message, p.line, p.column));
}

Error Reader::Impl::error(const Reader& r, std::string_view message) { return error_at(r, r.pos_, message); }

Error Reader::Impl::peek_error(const Reader& r, std::string_view message) { return error_at(r, r.pos_ + 1, message); }

std::optional<char> Reader::Impl::skip_whitespace(Reader& r) {
  while (!at_end(r)) {
    char c = r.text_[r.pos_];
    // Only the four JSON white space bytes are skipped; the byte returned is not consumed.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++r.pos_;
  }
  return std::nullopt;
}

Status Reader::Impl::ident(Reader& r, std::string_view rest) {
  for (char expected : rest) {
    if (at_end(r)) return fail(error(r, msg::eof_value));
    // The byte is consumed before it is compared, so a mismatch is reported just past the wrong
    // letter: in tru3 the error follows the 3.
    if (r.text_[r.pos_++] != expected) return fail(error(r, msg::expected_ident));
  }
  return {};
}

// ---- strings --------------------------------------------------------------

Result<std::uint16_t> Reader::Impl::hex4(Reader& r) {
  // With fewer than four bytes left the position jumps to the end, so the EOF error stands there.
  if (r.text_.size() - r.pos_ < 4) {
    r.pos_ = r.text_.size();
    return fail(error(r, msg::eof_string));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int value = hex_value(r.text_[r.pos_++]);
    // The bad digit is already consumed, so the error stands just after it.
    if (value < 0) return fail(error(r, msg::invalid_escape));
    n = static_cast<std::uint16_t>(n * 16 + value);
  }
  return n;
}

Status Reader::Impl::unicode_escape(Reader& r, std::string& out) {
  auto lead = hex4(r);
  if (!lead) return fail(lead.error());
  // A trailing surrogate cannot start a pair.
  if (*lead >= 0xDC00 && *lead <= 0xDFFF) return fail(error(r, msg::lone_surrogate));
  // Any other value outside D800-DBFF is a whole code point of the basic plane.
  if (*lead < 0xD800 || *lead > 0xDBFF) {
    append_utf8(out, *lead);
    return {};
  }
  // A leading surrogate must be followed by "\u" and a trailing one.
  for (char expected : {'\\', 'u'}) {
    if (at_end(r)) return fail(error(r, msg::eof_string));
    if (r.text_[r.pos_++] != expected) return fail(error(r, msg::end_of_hex_escape));
  }
  auto trail = hex4(r);
  if (!trail) return fail(trail.error());
  if (*trail < 0xDC00 || *trail > 0xDFFF) return fail(error(r, msg::lone_surrogate));
  append_utf8(out, 0x10000 + ((std::uint32_t{*lead} - 0xD800) << 10) + (std::uint32_t{*trail} - 0xDC00));
  return {};
}

Status Reader::Impl::escape(Reader& r, std::string& out) {
  if (at_end(r)) return fail(error(r, msg::eof_string));
  char c = r.text_[r.pos_++];
  if (c == 'u') return unicode_escape(r, out);
  if (!is_simple_escape(c)) return fail(error(r, msg::invalid_escape));
  out += simple_escape_value(c);
  return {};
}

Status Reader::Impl::ignore_escape(Reader& r) {
  if (at_end(r)) return fail(error(r, msg::eof_string));
  char c = r.text_[r.pos_++];
  if (c == 'u') {
    // Only skipped: whether surrogates pair up does not matter here.
    auto n = hex4(r);
    if (!n) return fail(n.error());
    return {};
  }
  if (!is_simple_escape(c)) return fail(error(r, msg::invalid_escape));
  return {};
}

Result<std::string> Reader::Impl::string_body(Reader& r) {
  // Bytes between stops are copied in runs, from segment to the stop, rather than one at a time;
  // segment moves past each escape.
  const std::size_t begin = r.pos_;
  std::string out;
  std::size_t segment = r.pos_;
  for (;;) {
    while (!at_end(r) && !is_string_stop(r.text_[r.pos_])) ++r.pos_;
    if (at_end(r)) return fail(error(r, msg::eof_string));
    char c = r.text_[r.pos_];
    // The run is copied before the stop byte is consumed; the quote and the backslash themselves
    // are never added.
    out.append(r.text_.substr(segment, r.pos_ - segment));
    ++r.pos_;
    if (c == '"') {
      // Escapes are ASCII, so the raw text is valid UTF-8 exactly when the
      // decoded one is.
      if (!is_valid_utf8(r.text_.substr(begin, r.pos_ - 1 - begin))) return fail(error(r, msg::invalid_code_point));
      return out;
    }
    // Any other stop is a raw control byte, reported just after it.
    if (c != '\\') return fail(error(r, msg::control_character));
    KOVRA_TRY(escape(r, out));
    segment = r.pos_;
  }
}

// The same scan as string_body without building the text, for skipping; UTF-8 is still checked
// over the raw bytes.
Status Reader::Impl::ignore_string_body(Reader& r) {
  const std::size_t begin = r.pos_;
  for (;;) {
    while (!at_end(r) && !is_string_stop(r.text_[r.pos_])) ++r.pos_;
    if (at_end(r)) return fail(error(r, msg::eof_string));
    char c = r.text_[r.pos_];
    if (c == '"') {
      ++r.pos_;
      if (!is_valid_utf8(r.text_.substr(begin, r.pos_ - 1 - begin))) return fail(error(r, msg::invalid_code_point));
      return {};
    }
    if (c != '\\') return fail(error(r, msg::control_character));
    ++r.pos_;
    KOVRA_TRY(ignore_escape(r));
  }
}

// ---- numbers --------------------------------------------------------------

Result<Number> Reader::Impl::number(Reader& r, bool positive) {
  // start takes in the minus sign, eaten by the caller, so the text given to from_chars and kept
  // for big integers carries it.
  const std::size_t start = positive ? r.pos_ : r.pos_ - 1;
  if (at_end(r)) return fail(error(r, msg::eof_value));
  const char first = r.text_[r.pos_++];
  std::uint64_t significand = 0;
  bool fits = true;      // the integer part still fits u64
  bool nonzero = false;  // some digit of the significand is not 0
  if (first == '0') {
    // A leading zero may not be followed by another digit: 01 fails, reported past the second
    // digit.
    if (is_digit(peek_or_null(r))) return fail(peek_error(r, msg::invalid_number));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    nonzero = true;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (char c; is_digit(c = peek_or_null(r)); eat(r)) {
      auto digit = static_cast<std::uint64_t>(c - '0');
      // Once the integer part would pass the u64 maximum, digits are still consumed but not added;
      // fits turns false and sends the number through from_chars below, e.g. 18446744073709551616.
      if (fits && significand > (max - digit) / 10) fits = false;
      if (fits) significand = significand * 10 + digit;
    }
  } else {
    return fail(error(r, msg::invalid_number));
  }

  bool is_float = false;
  if (peek_or_null(r) == '.') {
    is_float = true;
    eat(r);
    std::size_t digits = 0;
    for (char c; is_digit(c = peek_or_null(r)); eat(r), ++digits)
      if (c != '0') nonzero = true;
    // A point needs at least one digit after it: 1. fails, as EOF at the end of the text and as
    // invalid number otherwise.
    if (digits == 0) return fail(peek_error(r, at_end(r) ? msg::eof_value : msg::invalid_number));
  }
  if (char e = peek_or_null(r); e == 'e' || e == 'E') {
    is_float = true;
    eat(r);
    bool positive_exponent = true;
    if (char sign = peek_or_null(r); sign == '+' || sign == '-') {
      positive_exponent = sign == '+';
      eat(r);
    }
    if (at_end(r)) return fail(error(r, msg::eof_value));
    char c = r.text_[r.pos_++];
    if (!is_digit(c)) return fail(error(r, msg::invalid_number));
    std::int64_t exponent = c - '0';
    while (is_digit(c = peek_or_null(r))) {
      eat(r);
      exponent = exponent * 10 + (c - '0');
      // Exponents beyond the i32 maximum are decided without from_chars: a nonzero significand
      // with a positive exponent is out of range, e.g. 1e99999999999. Anything else becomes zero
      // with the number's sign, after its remaining digits are consumed.
      if (exponent > std::numeric_limits<std::int32_t>::max()) {
        if (nonzero && positive_exponent) return fail(error(r, msg::out_of_range));
        while (is_digit(peek_or_null(r))) eat(r);
        return float_number(positive ? 0.0 : -0.0);
      }
    }
  }
  std::string_view text = r.text_.substr(start, r.pos_ - start);
  // Integers that fit u64 skip floating point; the sign and -0 are settled by integer_number.
  if (!is_float && fits) return integer_number(positive, significand, text);

  // An integer with too many digits for u64 comes here too: one beyond what
  // a double holds is out of range like any other number that large.
  double value = 0;
  // from_chars parses the whole text, sign included; for an integer beyond u64 it only serves to
  // reject magnitudes beyond a double.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // too_large splits the out-of-range case: 1e400 fails, while 1e-400 becomes zero with the
    // number's sign.
    if (too_large(text)) return fail(error(r, msg::out_of_range));
    value = positive ? 0.0 : -0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return fail(error(r, msg::invalid_number));
  }
  // An integer too long for u64 but within double range keeps its digits as written.
  if (!is_float) return big_integer(text);
  return float_number(value);
}

// Checks the same grammar as number without building a value, so magnitudes beyond a double are
// not an error when skipping.
Status Reader::Impl::ignore_number(Reader& r) {
  // At the end the missing digit is not consumed, unlike when reading.
  char first = at_end(r) ? '\0' : r.text_[r.pos_++];
  if (first == '0') {
    if (is_digit(peek_or_null(r))) return fail(peek_error(r, msg::invalid_number));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_or_null(r))) eat(r);
  } else {
    return fail(error(r, msg::invalid_number));
  }
  if (peek_or_null(r) == '.') {
    eat(r);
    std::size_t digits = 0;
    for (; is_digit(peek_or_null(r)); eat(r)) ++digits;
    // Unlike number, a point without digits is reported as invalid number even at the end of the
    // text.
    if (digits == 0) return fail(peek_error(r, msg::invalid_number));
  }
  if (char e = peek_or_null(r); e == 'e' || e == 'E') {
    eat(r);
    if (char sign = peek_or_null(r); sign == '+' || sign == '-') eat(r);
    char c = at_end(r) ? '\0' : r.text_[r.pos_++];
    if (!is_digit(c)) return fail(error(r, msg::invalid_number));
    while (is_digit(peek_or_null(r))) eat(r);
  }
  return {};
}

Result<Number> Reader::Impl::integer(Reader& r, std::string_view expected) {
  auto peek = skip_whitespace(r);
  if (!peek) return fail(peek_error(r, msg::eof_value));
  // The minus is eaten here, and number steps back one byte to include it in its text.
  if (*peek == '-') {
    eat(r);
    return number(r, false);
  }
  if (is_digit(*peek)) return number(r, true);
  // Anything else is read whole by invalid_type to name it, e.g. a string where u64 is expected.
  return fail(invalid_type(r, expected));
}

// ---- values of the wrong kind ---------------------------------------------

Error Reader::Impl::invalid_type(Reader& r, std::string_view expected) {
  std::string found;
  const char c = peek_or_null(r);
  // Literals are read whole so the error stands after them; a misspelled one reports its own error
  // instead.
  if (c == 'n' || c == 't' || c == 'f') {
    eat(r);
    std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
    if (auto ok = ident(r, rest); !ok) return std::move(ok).error();
    found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    // number expects the minus already eaten; a malformed number returns its own error in place of
    // the type error.
    if (c == '-') eat(r);
    auto n = number(r, c != '-');
    if (!n) return std::move(n).error();
    found = describe(*n);
  } else if (c == '"') {
    eat(r);
    auto s = string_body(r);
    if (!s) return std::move(s).error();
    found = "string " + debug_quote(*s);
  } else if (c == '[') {
    found = "sequence";  // left unread: the error stands at its bracket
  } else if (c == '{') {
    found = "map";
  } else {
    // No value starts with this byte, so the message is expected value, placed past it.
    return peek_error(r, msg::expected_value);
  }
  // The error stands after the value just read: true where a string is expected gives invalid
  // type: boolean `true`, expected a string.
  return error(r, fmt::format("invalid type: {}, expected {}", found, expected));
}

}  // namespace kovra::json
