// Which GL the display offers: a GPU's, or a software rasterizer's. The web
// engine paints through GL where it can; on a software rasterizer that path
// is slower than its CPU painter and has crashed its painting threads under
// load, so the shell then asks for the CPU painter (gtk_host.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra_desktop::shell {

// True when `name` (an EGL driver name such as "swrast" or "iris", or a GL
// renderer string such as "llvmpipe (LLVM 15.0.6, 256 bits)") names a
// software rasterizer.
bool is_software_renderer(std::string_view name);

// The display's GL driver as EGL names it (its driver name where the EGL
// offers one, else the renderer string of a context made on it), or nothing
// when the display has no usable EGL. Main thread, after the toolkit has
// opened the display; it leaves no EGL display or context behind.
std::optional<std::string> display_gl_renderer();

}  // namespace kovra_desktop::shell
