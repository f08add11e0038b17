// A running server in a fresh data folder, with request helpers and small
// builds to publish.
//
// Threads: TestBuild is a plain value; a ServerTest, with its server and
// client, belongs to the test's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "kovra/bytes.hpp"
#include "kovra/chunker.hpp"
#include "kovra/manifest.hpp"
#include "server_process.hpp"
#include "support/temp_dir.hpp"

namespace kovra::devserver::testing {

using chunker::ChunkHash;

struct TestBuild {
  std::vector<Bytes> chunks;
  manifest::Manifest manifest;
  Bytes bytes;  // the encoded manifest
  ChunkHash id;
  std::uint64_t size = 0;
};

// Two files of two small chunks each; different seeds give different chunks.
TestBuild make_build(std::uint64_t seed);

std::string as_string(std::span<const std::uint8_t> bytes);

class ServerTest : public ::testing::Test {
 protected:
  // Starts the server with the test accounts and `args`.
  void start(std::vector<std::string> args = {});
  // Stops the server and starts it again on the same data folder.
  void restart();

  httplib::Result get(const std::string& path, const std::string& token = kAliceToken);
  httplib::Result put(const std::string& path, const std::string& body, const std::string& token = kAliceToken,
                      const char* type = "application/octet-stream");
  httplib::Result patch(const std::string& path, const std::string& json, const std::string& token = kAliceToken);
  httplib::Result post(const std::string& path, const std::string& body, const std::string& token = kAliceToken,
                       const char* type = "application/octet-stream");

  // Uploads every chunk and then the manifest with `query` ("game=...&...").
  void push(const TestBuild& build, const std::string& query, const std::string& token = kAliceToken);
  void set_stream(const std::string& name, const std::string& game, const std::string& platform, const ChunkHash& id);

  kovra::testing::TempDir dir;
  std::vector<std::string> args_;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<httplib::Client> client;
};

}  // namespace kovra::devserver::testing
