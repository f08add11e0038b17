#include "platform/open_tool.hpp"

#include <string>

#include "platform/child_process.hpp"

namespace kovra_desktop {

using kovra::Status;
namespace fs = kovra::fs;

Status start_open_tool(const fs::Path& folder) {
  std::string argument = folder.native();
  if (!folder.is_absolute()) argument.insert(0, "./");
  ChildLaunch launch;
  launch.program = "xdg-open";
  launch.args = {std::move(argument)};
  auto child = start_child(launch);
  if (!child) return kovra::fail(std::move(child).error());
  reap_child_later(*child);
  return {};
}

}  // namespace kovra_desktop
