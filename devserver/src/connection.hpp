// Aborting the connection a request arrived on, for the reset fault.
//
// Threads: reset_connection runs on the worker answering the request;
// end_reads on any thread. Neither keeps state.
#pragma once

namespace httplib {
struct Request;
}

namespace kovra::devserver {

// Sends a TCP reset on the request's connection, so that the client sees
// "connection reset" instead of a response. The socket stays open for the
// HTTP library, whose later writes to it fail and which then closes it.
// False when the connection's socket was not found.
bool reset_connection(const httplib::Request& request);

// Ends reading on every connection accepted on `port`, once the server has
// stopped accepting: idle kept-alive connections then close at once instead
// of holding the shutdown for their time-out, while responses still being
// written go out whole.
void end_reads(int port);

}  // namespace kovra::devserver
