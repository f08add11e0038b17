// How an error reply's body reads in a message. A server or a proxy in front
// of it (nginx refusing a large body, say) often answers an HTML page; its
// title says what went wrong in one line, where the whole page would not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::remote::detail {

// The longest body text an error message carries, in bytes.
inline constexpr std::size_t kErrorPageLine = 160;

// Whether `text` (trimmed of white space) is an HTML page.
bool is_html_page(std::string_view text);

// One line for the HTML page `html`: its title, else its first line of
// text, with entities and runs of white space made plain, cut at a
// character's end within kErrorPageLine bytes ("…" marks a cut). Empty when
// the page holds no text.
std::string error_page_line(std::string_view html);

}  // namespace kovra::remote::detail
