// Shared pieces of the client's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "kovra/remote.hpp"
#include "support/http_fixture.hpp"

namespace kovra::remote::test {

// A loopback port that nothing listens on.
std::uint16_t closed_port();

// A Remote with short time limits, so that stalls end quickly.
Remote quick_remote(const std::string& server, std::optional<std::string> token = std::nullopt,
                    std::chrono::milliseconds deadline = std::chrono::milliseconds(2000),
                    std::chrono::milliseconds send_body = std::chrono::milliseconds(2000));

// Waits (up to a few seconds) until `done` holds; the answer is its last value.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A handler that answers every request with one fixed reply.
testing::HttpHandler answer(int status, std::string body, std::string extra_headers = {});

}  // namespace kovra::remote::test
