// How numbers met in the text are named in the reader's messages.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

#include "reader_impl.hpp"

namespace kovra::json {

// The shortest text that reads back as `value`, always with a decimal point
// or an exponent: 5.0, 1.5, 0.001, 1e20, 1.5e-7.
std::string describe_float(double value) {
  // Zero and non-finite values are answered first, because the digit split below needs a finite
  // nonzero value; the sign of zero is kept.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : value < 0 ? "-inf" : "inf";

  char buffer[64];
  // Without a precision, scientific to_chars gives the shortest digits that read back, with one
  // digit before the point, e.g. 0.00125 as 1.25e-03.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));  // "-1.25e+02"
  std::string out;
  if (scientific.starts_with('-')) {
    out += '-';
    scientific.remove_prefix(1);
  }
  std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // value = 0.digits * 10^point
  const int length = static_cast<int>(digits.size());
  // point counts the digits left of the decimal point: 1.25e-03 gives digits 125, exponent -3 and
  // point -2, printed by the third branch as 0.00125.
  const int point = exponent + 1;
  // Values below 1e16 are written in full: 1e15 gives point 16 and prints as 1000000000000000.0,
  // while 1e16 has point 17 and falls through to 1e16.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // The exponent printed is point - 1, the scientific exponent, without a plus sign or padding,
    // so 1.5e-07 becomes 1.5e-7.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

std::string describe(const Number& number) {
  switch (number.kind) {
    case Number::Kind::u64: return fmt::format("integer `{}`", number.u);
    case Number::Kind::i64: return fmt::format("integer `{}`", number.i);
    case Number::Kind::big: return fmt::format("integer `{}`", number.digits);
    case Number::Kind::f64: break;
  }
  return fmt::format("floating point `{}`", describe_float(number.f));
}

}  // namespace kovra::json
