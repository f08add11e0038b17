// Text helpers of the commands.
#pragma once

#include <string_view>

namespace kovra_desktop {

// `text` without the Unicode white space (the White_Space property) at
// either end. Ill-formed UTF-8 is never trimmed.
std::string_view trim_unicode(std::string_view text);

}  // namespace kovra_desktop
