// Skipping a whole value without reading it into anything. The open arrays
// and objects are kept on an explicit stack, so the call stack stays flat;
// they still count toward the nesting limit, on top of the levels open
// around the skipped value.
#include <string>

#include "reader_impl.hpp"

namespace kovra::json {
namespace {

bool closes(char c, char open) { return (open == '[' && c == ']') || (open == '{' && c == '}'); }

}  // namespace

Status Reader::Impl::skip_value(Reader& r) {
  std::string open;  // '[' or '{' per open level, innermost last
  for (;;) {
    // One value starts here.
    auto peek = skip_whitespace(r);
    if (!peek) return fail(peek_error(r, msg::eof_value));
    bool opened = false;
    switch (*peek) {
      // clang-format off
      case 'n': eat(r); KOVRA_TRY(ident(r, "ull")); break;
      case 't': eat(r); KOVRA_TRY(ident(r, "rue")); break;
      case 'f': eat(r); KOVRA_TRY(ident(r, "alse")); break;
      case '-': eat(r); KOVRA_TRY(ignore_number(r)); break;
      case '"': eat(r); KOVRA_TRY(ignore_string_body(r)); break;
      // clang-format on
      case '[':
      case '{':
        if (r.depth_ + static_cast<int>(open.size()) >= max_depth) return fail(peek_error(r, msg::recursion_limit));
        eat(r);
        open += *peek;
        opened = true;
        break;
      default:
        if (*peek < '0' || *peek > '9') return fail(peek_error(r, msg::expected_value));
        KOVRA_TRY(ignore_number(r));
    }
    if (open.empty()) return {};

    // Close what ends here, up to the next member.
    bool after_value = !opened;
    for (;;) {
      peek = skip_whitespace(r);
      if (!peek) return fail(peek_error(r, open.back() == '[' ? msg::eof_list : msg::eof_object));
      if (after_value && *peek == ',') {
        eat(r);
        break;
      }
      if (!closes(*peek, open.back())) {
        if (after_value)
          return fail(peek_error(r, open.back() == '[' ? msg::expected_list_comma : msg::expected_object_comma));
        break;  // the first member of a container just opened
      }
      eat(r);
      open.pop_back();
      if (open.empty()) return {};
      after_value = true;
    }

    if (open.back() == '{') {
      peek = skip_whitespace(r);
      if (!peek) return fail(peek_error(r, msg::eof_object));
      if (*peek != '"') return fail(peek_error(r, msg::key_not_string));
      eat(r);
      KOVRA_TRY(ignore_string_body(r));
      peek = skip_whitespace(r);
      if (!peek) return fail(peek_error(r, msg::eof_object));
      if (*peek != ':') return fail(peek_error(r, msg::expected_colon));
      eat(r);
    }
  }
}

}  // namespace kovra::json
