// File paths handed over by GTK (dialogs, drops), as the page receives them.
#pragma once

#include <glib.h>

#include <string>

namespace kovra_desktop::shell {

// Paths from GTK are in the file-name encoding; the page speaks UTF-8.
inline std::string utf8_path(const char* path) {
  gchar* valid = g_utf8_make_valid(path, -1);
  std::string out = valid;
  g_free(valid);
  return out;
}

}  // namespace kovra_desktop::shell
