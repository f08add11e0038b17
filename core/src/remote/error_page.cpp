/*
 * Reduces an HTML error page to one short line: its title if it has one, else the first non-blank
 * line of its visible text. Text extraction drops tags and whatever head, script and style
 * enclose, then decodes a few entities. White space is collapsed, and the result is cut at a
 * character boundary to fit kErrorPageLine bytes, with a mark appended. All tag and entity
 * matching is ASCII case-insensitive through starts_with_nocase.
 */
#include "error_page.hpp"

#include <array>
#include <utility>

#include "kovra/text.hpp"

namespace kovra::remote::detail {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  // The length check comes first, so substr never reaches past the end of `text`.
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Whether `text` opens with the tag `open` ("<head"), not a longer name ("<header").
bool opens_tag(std::string_view text, std::string_view open) {
  if (!starts_with_nocase(text, open)) return false;
  if (text.size() == open.size()) return true;
  // For example "<header>" has 'e' after "<head" and is rejected, while "<head>" has '>' and is
  // accepted.
  char next = text[open.size()];
  return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

// The offset of `needle` (in lower case) in `text` in any letter case.
std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from = 0) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at)
    if (starts_with_nocase(text.substr(at), needle)) return at;
  return std::string_view::npos;
}

// The common named entities and numeric ones in ASCII; others stay as written.
std::string decode_entities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 6> kNamed{
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&nbsp;", ' '}}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [name, c] : kNamed) {
        // Named entities match in any case, so "&AMP;" also decodes to '&'.
        if (!starts_with_nocase(text.substr(i), name)) continue;
        out += c;
        i += name.size();
        replaced = true;
        break;
      }
      std::size_t end = text.find(';', i);
      // Allows at most four digits between "&#" and ';'. For example "&#65;" has i=0 and end=4,
      // gives value 65 and emits 'A'; hex forms such as "&#x41;" fail the digit check and stay as
      // written.
      if (!replaced && text.substr(i).starts_with("&#") && end != std::string_view::npos && end - i <= 6) {
        int value = 0;
        bool digits = end > i + 2;
        for (std::size_t d = i + 2; d < end; ++d) {
          if (text[d] < '0' || text[d] > '9') digits = false;
          value = value * 10 + (text[d] - '0');
        }
        // Only printable ASCII from 0x20 to 0x7e is produced; any other code is left as written.
        if (digits && value >= 0x20 && value < 0x7f) {
          out += static_cast<char>(value);
          i = end + 1;
          replaced = true;
        }
      }
    }
    // When nothing matched, only the '&' is copied and scanning resumes right after it.
    if (!replaced) out += text[i++];
  }
  return out;
}

// Runs of ASCII white space as one space, trimmed.
std::string one_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      // Set only once output exists, so leading white space is dropped; trailing white space is
      // never written because a space is emitted only before the next character.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string cut(std::string text) {
  if (text.size() <= kErrorPageLine) return text;
  constexpr std::string_view kMark = "\xE2\x80\xA6";  // …
  std::size_t end = 0;
  while (end < text.size()) {
    // A zero length is treated as one byte, so invalid UTF-8 still advances the scan instead of
    // looping forever.
    std::size_t length = decode_utf8(std::string_view(text).substr(end)).length;
    if (length == 0) length = 1;
    // Stops before a character that would pass kErrorPageLine minus the mark's size, so the text
    // plus the mark always fits in kErrorPageLine bytes.
    if (end + length > kErrorPageLine - kMark.size()) break;
    end += length;
  }
  text.resize(end);
  return text + std::string(kMark);
}

std::string title_of(std::string_view html) {
  std::size_t open = find_nocase(html, "<title>");
  // The second form catches a title tag with attributes; a name such as "<titlex" matches neither.
  if (open == std::string_view::npos) open = find_nocase(html, "<title ");
  if (open == std::string_view::npos) return {};
  std::size_t start = html.find('>', open);
  if (start == std::string_view::npos) return {};
  std::size_t end = find_nocase(html, "</title", start);
  if (end == std::string_view::npos) return {};
  // Entities are decoded before collapsing, so an &nbsp; becomes a space that joins its
  // neighbours.
  return one_line(decode_entities(html.substr(start + 1, end - start - 1)));
}

// The page's text without its markup, and without what head, script and
// style hold, one line of markup source per line.
std::string text_of(std::string_view html) {
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    // Newlines from the source are kept so that first_line_of_text can split the text into lines.
    if (html[i] != '<') {
      out += html[i++];
      continue;
    }
    std::size_t close = html.find('>', i);
    // A tag with no closing '>' ends extraction; the rest of the page is dropped.
    if (close == std::string_view::npos) break;
    for (std::string_view skipped : {"<head", "<script", "<style"}) {
      if (!opens_tag(html.substr(i), skipped)) continue;
      std::string end_tag = "</" + std::string(skipped.substr(1));
      // The search starts after the opening tag's '>', so the opening tag itself is not taken as
      // its own end.
      std::size_t end = find_nocase(html, end_tag, close);
      if (end != std::string_view::npos) close = html.find('>', end);
      // With no closing tag, or no '>' after it, everything to the end of the page is skipped.
      if (close == std::string_view::npos) close = html.size() - 1;
      break;
    }
    i = close + 1;
  }
  // Decoding comes after tag removal, so "&lt;b&gt;" stays in the text as "<b>" instead of being
  // stripped as a tag.
  return decode_entities(out);
}

std::string first_line_of_text(std::string_view html) {
  std::string text = text_of(html);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string line = one_line(rest.substr(0, end));
    if (!line.empty()) return line;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

bool is_html_page(std::string_view text) {
  return starts_with_nocase(text, "<!doctype html") || starts_with_nocase(text, "<html");
}

std::string error_page_line(std::string_view html) {
  std::string line = title_of(html);
  // An absent or all-blank title falls back to the body text; the result may still be empty.
  if (line.empty()) line = first_line_of_text(html);
  return cut(std::move(line));
}

}  // namespace kovra::remote::detail
