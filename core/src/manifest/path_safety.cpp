#include "kovra/manifest.hpp"

namespace kovra::manifest {
namespace {

bool is_unsafe_component(std::string_view component) {
  return component.empty() || component == "." || component == "..";
}

}  // namespace

bool is_unsafe_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return true;
  // A NUL ends the name the operating system sees, so the file written would
  // not be the one the manifest names ("..\0x" would become "..").
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return true;
  for (;;) {
    std::size_t slash = path.find('/');
    if (is_unsafe_component(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace kovra::manifest
