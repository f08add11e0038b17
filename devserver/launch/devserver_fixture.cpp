/*
 * Runs a development server binary inside its own temporary folder for one test. The constructor
 * writes an accounts file naming one user with a fresh random token, then starts the server with
 * the data folder and that file ahead of the caller's arguments. restart and the destructor go
 * through stop(), which drops the held RunningServer, and start() sets it again. log() rereads the
 * server's standard-error file on each call, and logged_requests counts request lines in it.
 */
#include "devserver_fixture.hpp"

#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kovra::testing {
namespace {

// Four draws from the device, each written as at least eight zero-padded hex digits.
std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

}  // namespace

// dir_ is declared before data_ and log_path_, so it is built first and the paths below can be
// taken from it.
DevServer::DevServer(std::filesystem::path binary, std::vector<std::string> args)
    : binary_(std::move(binary)), data_(dir_ / "data"), log_path_(dir_ / "server.log"), token_(random_token()) {
  write_file(dir_ / "accounts.json", fmt::format(R"({{"users": [{{"name": "tester", "token": "{}"}}]}})", token_));
  start(std::move(args));
}

DevServer::~DevServer() { stop(); }

void DevServer::restart(std::vector<std::string> args) {
  stop();
  start(std::move(args));
}

void DevServer::start(std::vector<std::string> args) {
  // The fixed flags come first, so the caller's args cannot take their place, only add to them.
  std::vector<std::string> all{"--data", data_.string(), "--accounts", (dir_ / "accounts.json").string()};
  all.insert(all.end(), args.begin(), args.end());
  auto server = devserver::RunningServer::start({binary_, std::move(all), log_path_});
  // ADD_FAILURE does not end the test: the constructor returns, server_ stays empty and port_
  // keeps its earlier value.
  if (!server) {
    ADD_FAILURE() << server.error().message << "\n" << log();
    return;
  }
  port_ = server->port();
  server_.emplace(std::move(*server));
}

void DevServer::stop() {
  if (!server_) return;
  // A server that ignores the request to stop must not hang the tests.
  if (!server_->stop().in_time) ADD_FAILURE() << "the development server did not stop on SIGTERM";
  server_.reset();
}

std::string DevServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string DevServer::log() const { return read_file(log_path_); }

std::size_t DevServer::logged_requests(std::string_view method, std::string_view target_prefix) const {
  std::istringstream lines(log());
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    std::string_view rest(line);
    // The method must be followed by a space, so "GET" counts "GET /games 200" but not "GETX
    // /games 200"; the prefix is then matched against the target that follows.
    if (!rest.starts_with(method) || rest.substr(method.size(), 1) != " ") continue;
    if (rest.substr(method.size() + 1).starts_with(target_prefix)) ++count;
  }
  return count;
}

}  // namespace kovra::testing
