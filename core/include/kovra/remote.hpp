// The client for one build server: its HTTP conventions and one method per
// endpoint of the server's API.
//
// Errors keep apart what callers tell apart:
//   - a request that cannot be sent or gets no reply: a general-kind error
//     whose `client` says which failure of the HTTP client it wraps
//     (ClientFailure::timeout, ::connect, ::other), message as the client
//     gives it ("timeout: per call", "host not found", "io: Connection
//     refused", "bad uri: {} is missing scheme", "too many redirects", ...);
//     timeout: "timeout: per call", "timeout: send body", "body data
//     reading stalled" (no byte of a reply body for 30 s); connect: "io:
//     Connection refused", "CONNECT proxy failed: {}", "connection failed"
//     (no way to connect through the proxy, or a kind of proxy the client
//     cannot use); other: the rest, "host not found" included;
//   - get_chunk and put_chunk, and every method while a reply body is being
//     read: an I/O failure of the connection is Error::os with the system's
//     own errno and text (ECONNRESET, EPIPE, ECONNREFUSED, kUnexpectedEof, ...);
//     other client failures stay general-kind as above;
//   - a status outside 200-299: general-kind "http {}: {}" or "http {}";
//   - a reply that does not read: the JSON reader's or the manifest's message;
//   - a call stopped through the Remote's stop token: general-kind
//     ClientFailure::other "request cancelled".
//
// Threads: one Remote may be shared by many threads for its const methods
// (a pull's eight threads share one); moving or destroying it needs every
// call to have ended. Request and Response are plain values.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/api.hpp"
#include "kovra/bytes.hpp"
#include "kovra/chunker.hpp"
#include "kovra/error.hpp"
#include "kovra/manifest.hpp"

namespace kovra::remote {

using chunker::ChunkHash;
using manifest::Manifest;

// The errno carried by Error::os when a connection ended before the reply
// was whole (message "unexpected end of file"); the system has no errno of
// its own for that.
inline constexpr int kUnexpectedEof = ENODATA;

// The largest reply body read: a body must be shorter than this.
inline constexpr std::size_t kBodyLimit = 268'435'456;
// The largest response head read.
inline constexpr std::size_t kHeadLimit = 65'536;
// The longest chunk this program cuts: no chunk reply is read past it.
inline constexpr std::uint64_t kLargestChunk = 8'388'608;

// One request as an endpoint method forms it.
struct Request {
  std::string method;  // "GET", "PUT", "PATCH", "POST"
  std::string url;     // absolute, query included
  std::optional<std::string> content_type;
  // Sent only when `has_body`; must stay valid until `send` returns.
  std::span<const std::uint8_t> body;
  bool has_body = false;
  // Report I/O failures of the connection as Error::os (the chunk methods).
  bool keep_os_errors = false;
  // Refuse a redirect that would send the body on to another origin (a
  // body holding a secret, such as a Perforce ticket).
  bool body_stays_on_origin = false;
  // A reply body longer than this fails with `overrun` (general kind, not a
  // failure of the connection) once announced or read past it, so that a
  // reply that never ends costs no more than the bytes that were wanted.
  std::optional<std::uint64_t> body_most{};
  std::string overrun{};
  // A buffer whose room the reply body is read into, so that a caller that
  // asks again and again keeps its pages rather than a fresh allocation per
  // reply; its bytes are dropped, and the body comes back in the Response.
  Bytes* room = nullptr;
};

// A reply whose head arrived. The body has been read as far as it could be:
// `body_error` is the failure that ended reading it, if any.
struct Response {
  long status = 0;
  Bytes body;
  std::optional<Error> body_error;
};

// Judges one reply: a body failure first, then a status from 200 to 299
// answers the body; any other status fails with "http {}: {}" (the body as
// lossy UTF-8, trimmed of white space) or "http {}" when that is empty.
Result<Bytes> read_body(Response response);

// The HTTP client of one Remote: its settings and its pool of kept-alive
// connections. Defined in the sources.
class Agent;

class Remote {
 public:
  // Never fails and does no network work; the proxy variables are read now.
  // Once `stop` is requested, a call in flight ends within about a second
  // and every later call fails at once, neither one retried: a stalled
  // server then holds its caller no longer than that.
  static Remote create(std::string_view server, std::optional<std::string> token, std::stop_token stop = {});

  Remote(Remote&&) noexcept;
  Remote& operator=(Remote&&) noexcept;
  ~Remote();  // closes the idle connections

  // The server URL without its trailing '/'s.
  const std::string& base() const { return base_; }
  // "Bearer {token}" when a token was given.
  const std::optional<std::string>& authorization() const { return auth_; }

  // A Remote to the same server with the same settings and a pool of
  // connections of its own, empty: the chunks of a transfer go over
  // connections that all start together.
  Remote with_own_connections() const;
  // Starts opening `count` connections to the server, without waiting for
  // them, for the calls that follow; they are closed with the Remote when
  // no call took them. Direct connections only: with a proxy, nothing.
  void open_connections(std::size_t count) const;

  // Sends one request (following redirects) and waits for the reply's head
  // and body. Fails only when no reply arrives; the status is not judged.
  Result<Response> send(const Request& request) const;

  // Stream names travel as one percent-encoded path segment, so that any
  // name reaches the stream it names.
  Result<std::vector<std::string>> list_games() const;
  Result<std::vector<api::StreamInfo>> list_streams(const std::optional<std::string>& game) const;
  Result<std::vector<api::StreamHistoryInfo>> stream_history(const std::string& game, const std::string& name,
                                                             const std::string& platform, std::uint32_t limit) const;
  Status set_stream(const std::string& game, const std::string& name, const std::string& platform,
                    const ChunkHash& build) const;
  Status describe_stream(const std::string& game, const std::string& name, const std::string& description) const;
  Result<std::vector<api::BuildInfo>> list_builds(const api::BuildFilter& filter) const;
  Status flag_build(const ChunkHash& id, const api::FlagBuild& flag) const;
  Result<std::vector<api::EventInfo>> events(const std::optional<std::string>& game, std::uint32_t limit) const;
  Result<api::Whoami> whoami() const;
  // The ticket never follows a redirect to another origin: "redirect to
  // another origin refused: {origin} would receive the request body".
  Result<api::LoginReply> p4_login(const std::string& user, const std::string& ticket) const;

  // Content. The received manifest and chunks are checked against their
  // hashes ("manifest {} corrupt in transit", "chunk {} corrupt in transit").
  Result<Manifest> get_manifest(const ChunkHash& id) const;
  // Answers the id of the bytes sent.
  Result<ChunkHash> put_manifest(const Manifest& manifest, const api::BuildMeta& meta) const;
  // The hashes of `hashes` that the server lacks, in the reply's order
  // ("malformed /have response" for a reply that is not whole hashes).
  Result<std::vector<ChunkHash>> missing_chunks(std::span<const ChunkHash> hashes) const;
  // A reply longer than `length` (at most kLargestChunk) fails at once with
  // "chunk {} reply is longer than its {} bytes".
  Result<Bytes> get_chunk(const ChunkHash& hash, std::uint64_t length = kLargestChunk) const;
  // get_chunk, read into `into` (its room reused); on failure `into` holds
  // nothing of the chunk.
  Status get_chunk_into(const ChunkHash& hash, std::uint64_t length, Bytes& into) const;
  Status put_chunk(const ChunkHash& hash, std::span<const std::uint8_t> bytes) const;

 private:
  Remote(std::string base, std::optional<std::string> auth, std::unique_ptr<Agent> agent);
  friend struct RemoteFactory;

  std::string base_;
  std::optional<std::string> auth_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace kovra::remote
