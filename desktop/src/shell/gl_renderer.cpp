#include "gl_renderer.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace kovra_desktop::shell {

bool is_software_renderer(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Mesa's software drivers and renderers: llvmpipe and softpipe through the
  // "swrast" and "kms_swrast" drivers, and its old "software rasterizer".
  constexpr std::array<std::string_view, 5> kSoftware = {"swrast", "llvmpipe", "softpipe", "software rasterizer",
                                                         "lavapipe"};
  return std::ranges::any_of(kSoftware, [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

}  // namespace kovra_desktop::shell
