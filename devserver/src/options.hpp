// The server's command line.
//
// Threads: Options is a plain value; parsing keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounts.hpp"
#include "faults.hpp"
#include "kovra/error.hpp"

namespace kovra::devserver {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8787;  // 0: any free port
  std::filesystem::path data;
  Accounts accounts;
  std::vector<std::string> games;
  bool demo = false;
  FaultPlan faults;
  std::size_t threads = 64;
  bool log = false;
  bool help = false;
};

// The arguments after the program name; "--name value" and "--name=value"
// are both accepted. With --help nothing else is checked.
Result<Options> parse_options(std::span<const std::string_view> args);

std::string help_text();

}  // namespace kovra::devserver
