// The display's GL driver, asked of EGL (gl_renderer.hpp).
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <string_view>

#include "gl_renderer.hpp"

namespace kovra_desktop::shell {
namespace {

// The renderer string of a context without a surface, for an EGL that cannot
// name its driver.
std::optional<std::string> context_renderer(EGLDisplay display) {
  // A GLES 2 context needs the ES API bound on this thread.
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return std::nullopt;
  const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  // A context without a config needs EGL to support configless contexts; where it does not,
  // creation fails and nothing is answered.
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) return std::nullopt;
  std::optional<std::string> renderer;
  // Made current with no surfaces; if that fails the renderer stays empty, but the context is
  // still destroyed.
  if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    // glGetString is fetched through EGL rather than linked directly.
    auto* get_string = reinterpret_cast<decltype(&glGetString)>(eglGetProcAddress("glGetString"));
    const GLubyte* text = get_string ? get_string(GL_RENDERER) : nullptr;
    if (text) renderer = reinterpret_cast<const char*>(text);
    // Released from the thread before it is destroyed, so the destroy is not deferred while the
    // context is current.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  eglDestroyContext(display, context);
  return renderer;
}

}  // namespace

// Prefers the driver name, and falls back to the context's renderer string only when the driver
// extension is absent or answers null.
std::optional<std::string> display_gl_renderer() {
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  // A display that fails to initialize needs no terminate, so this returns directly.
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return std::nullopt;
  std::optional<std::string> name;
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (extensions && std::string_view(extensions).find("EGL_MESA_query_driver") != std::string_view::npos) {
    auto driver_name = reinterpret_cast<PFNEGLGETDISPLAYDRIVERNAMEPROC>(eglGetProcAddress("eglGetDisplayDriverName"));
    if (const char* text = driver_name ? driver_name(display) : nullptr) name = text;
  }
  if (!name) name = context_renderer(display);
  // Terminate and release the thread's EGL state, so no display or context is left behind.
  eglTerminate(display);
  eglReleaseThread();
  return name;
}

}  // namespace kovra_desktop::shell
