/*
 * Returns the body of a 2xx reply; any other status becomes an error naming the status and a
 * readable one-line summary of the body.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "error_page.hpp"
#include "kovra/remote.hpp"
#include "kovra/text.hpp"

namespace kovra::remote {

Result<Bytes> read_body(Response response) {
  // A body error wins over any status, even 200.
  if (response.body_error) return fail(std::move(*response.body_error));
  if (response.status >= 200 && response.status <= 299) return std::move(response.body);
  const std::string text = utf8_lossy(as_text(response.body));
  std::string_view trimmed = trim_unicode(text);
  // A page's title (or first line) stands for the whole page.
  std::string line;
  if (detail::is_html_page(trimmed)) {
    line = detail::error_page_line(trimmed);
    trimmed = line;
  }
  // For example, a 404 with a blank body gives "http 404".
  if (trimmed.empty()) return fail_general(fmt::format("http {}", response.status));
  return fail_general(fmt::format("http {}: {}", response.status, trimmed));
}

}  // namespace kovra::remote
