// The build server's endpoints on an HTTP server.
//
// Threads: routes are installed on the main thread before the server
// listens; the handlers then run on every worker at once, sharing the
// context's objects, each safe to share as its own header says.
// body_cap keeps no state.
#pragma once

#include <cstddef>
#include <string_view>

#include "accounts.hpp"
#include "catalog.hpp"
#include "content.hpp"
#include "faults.hpp"

namespace httplib {
class Server;
}

namespace kovra::devserver {

struct ServerContext {
  ContentStore& content;
  Catalog& catalog;
  const Accounts& accounts;
  Faults& faults;
};

// Every endpoint but POST /login/p4 answers 401 without a known bearer token.
// Refusals are answered with a short plain text: 400 for input that does not
// read or does not match its hash, 404 for what does not exist, 409 for a
// build id already recorded for another game, or for the same platform with
// another version, revision or config, 500 for failures of the server's own
// storage.
void install_routes(httplib::Server& server, ServerContext& context);

// The most body bytes a request may carry, by method and raw path (before
// percent-decoding): a chunk's, a manifest's and the presence query's, a
// small JSON record's, and none for every other request. Larger bodies are
// refused with 413.
std::size_t body_cap(std::string_view method, std::string_view path);

}  // namespace kovra::devserver
