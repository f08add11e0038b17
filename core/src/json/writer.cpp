// The JSON writer and string quoting.
#include <fmt/format.h>

#include "kovra/json.hpp"
#include "kovra/text.hpp"

namespace kovra::json {
namespace {

void append_escaped(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast to unsigned char keeps bytes of 0x80 and up, which are negative where char is
        // signed, from being taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else out += c;
    }
  }
  out += '"';
}

// Every text leaves as UTF-8: bytes that are not (a file's name as the
// system holds it, a server's or a system's text) go as U+FFFD.
void append_quoted(std::string& out, std::string_view value) {
  // Valid text is escaped directly; anything else is escaped from the lossy copy.
  if (is_valid_utf8(value)) return append_escaped(out, value);
  append_escaped(out, utf8_lossy(value));
}

}  // namespace

std::string quote(std::string_view value) {
  std::string out;
  // Room for the two quotes and the bytes; escapes can still grow the string.
  out.reserve(value.size() + 2);
  append_quoted(out, value);
  return out;
}

Writer::Writer(Style style) : style_(style) {}

// Compact style writes nothing here. Pretty style indents two spaces per open level, so callers
// must change levels_ before calling it.
void Writer::newline() {
  if (style_ != Style::pretty) return;
  out_ += '\n';
  out_.append(2 * levels_.size(), ' ');
}

// Separates a member from the one before it and starts its line.
void Writer::before_value() {
  // A value right after a key follows the colon directly: no comma, no newline. The flag is used
  // once.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value gets no separator or line break.
  if (levels_.empty()) return;
  // firsts_ holds '1' for each open level until its first member is written; it grows and shrinks
  // together with levels_.
  if (firsts_.back() == '1') firsts_.back() = '0';
  else out_ += ',';
  newline();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  levels_ += 'o';
  firsts_ += '1';
  return *this;
}

Writer& Writer::end_object() { return close('}'); }

Writer& Writer::close(char bracket) {
  // Judged before popping: a container with no members closes right after its opener, as {} or [],
  // with no line break. Closing with nothing open counts as empty and pops nothing.
  const bool empty = firsts_.empty() || firsts_.back() == '1';
  if (!levels_.empty()) {
    levels_.pop_back();
    firsts_.pop_back();
  }
  // Cleared so that a dangling key does not swallow the separator of the next value after the
  // close.
  after_key_ = false;
  // The newline comes after the pop, so in pretty style the bracket lines up with its parent's
  // members: with one level open, members sit at two spaces and the closing brace at column 0.
  if (!empty) newline();
  out_ += bracket;
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_ += 'a';
  firsts_ += '1';
  return *this;
}

Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  before_value();
  out_ += fmt::format_int(value).str();
  return *this;
}

Writer& Writer::i64(std::int64_t value) {
  before_value();
  out_ += fmt::format_int(value).str();
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// An empty optional writes null, so the slot still holds exactly one value.
Writer& Writer::optional_string(const std::optional<std::string>& value) { return value ? string(*value) : null(); }

Writer& Writer::optional_boolean(std::optional<bool> value) { return value ? boolean(*value) : null(); }

Writer& Writer::optional_i64(std::optional<std::int64_t> value) { return value ? i64(*value) : null(); }

// The text goes in unchecked as one value after the usual separator, so it must be one complete
// JSON value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace kovra::json
