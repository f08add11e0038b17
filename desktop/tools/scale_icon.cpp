// Build tool: writes the application icon at one of the smaller sizes that
// menus and launchers draw, scaled from the 512 x 512 PNG.
//
//   scale_icon IN.png OUT.png SIZE
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: scale_icon IN.png OUT.png SIZE\n");
    return 2;
  }
  char* end = nullptr;
  const long size = std::strtol(argv[3], &end, 10);
  if (*argv[3] == '\0' || *end != '\0' || size < 1 || size > 512) {
    std::fprintf(stderr, "scale_icon: size must be 1 to 512, not %s\n", argv[3]);
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* source = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!source) {
    std::fprintf(stderr, "scale_icon: %s: %s\n", argv[1], error->message);
    g_error_free(error);
    return 1;
  }
  // Hyper, the filter for downscaling by large factors: every source pixel
  // counts, so the thin strokes stay visible at 16 pixels.
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, static_cast<int>(size), static_cast<int>(size), GDK_INTERP_HYPER);
  g_object_unref(source);
  if (!scaled) {
    std::fprintf(stderr, "scale_icon: out of memory scaling %s\n", argv[1]);
    return 1;
  }
  const bool saved = gdk_pixbuf_save(scaled, argv[2], "png", &error, nullptr);
  g_object_unref(scaled);
  if (!saved) {
    std::fprintf(stderr, "scale_icon: %s: %s\n", argv[2], error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}
