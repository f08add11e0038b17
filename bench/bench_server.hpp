// The development server the transfer benchmarks move builds through: one
// account with a random token, started on an empty data folder whenever a
// benchmark wants a server that holds nothing yet.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "devserver_launch.hpp"
#include "kovra/remote.hpp"

namespace kovra::bench {

class BenchServer {
 public:
  BenchServer(std::string binary, std::filesystem::path dir) : binary_(std::move(binary)), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    token_ = fmt::format("{:016x}{:016x}", std::random_device{}(), std::random_device{}());
    std::ofstream(dir_ / "accounts.json")
        << fmt::format(R"({{"users": [{{"name": "bench", "token": "{}"}}]}})", token_);
  }

  void start_empty() {
    stop();
    std::filesystem::remove_all(dir_ / "data");
    restart({});
  }
  // Starts it again on the data it holds, with `extra` flags (a fault's, for
  // one) in place of the previous ones.
  void restart(const std::vector<std::string>& extra) {
    stop();
    std::vector<std::string> args{"--data", (dir_ / "data").string(), "--accounts", (dir_ / "accounts.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto started = devserver::RunningServer::start({binary_, args, "/dev/null"});
    if (!started) {
      std::fprintf(stderr, "cannot start %s: %s\n", binary_.c_str(), started.error().message.c_str());
      std::exit(1);
    }
    running_.emplace(std::move(*started));
  }
  void stop() { running_.reset(); }
  std::string url() const { return running_ ? running_->url() : std::string(); }
  const std::string& token() const { return token_; }
  remote::Remote client() const { return remote::Remote::create(url(), token_); }

 private:
  std::string binary_;
  std::filesystem::path dir_;
  std::string token_;
  std::optional<devserver::RunningServer> running_;
};

}  // namespace kovra::bench
