/*
 * Defines the build server's HTTP API on an httplib server. A pre-routing check, refuse_head,
 * inspects each request head before any handler runs. Routes that take a body use a content
 * reader, so the token is checked before any body byte is read, and read_body holds the body to
 * its cap as it arrives. Handlers share the ServerContext (catalog, content store, accounts,
 * faults) by reference, so it must outlive the server. body_cap is exported: refuse_head uses it
 * here and main passes it to ServerLimits. The error handler gives every bare error status a text
 * body.
 */
#include "routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "connection.hpp"
#include "http_text.hpp"
#include "kovra/json.hpp"
#include "kovra/text.hpp"

namespace kovra::devserver {
namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* kOctets = "application/octet-stream";
// Reserved up front from Content-Length; larger bodies simply grow.
constexpr std::size_t kRawBodyReserveLimit = std::size_t{16} << 20;

// Body limits. A chunk is at most the chunker's largest, and a little more
// is allowed so that the hash check, not the limit, refuses a chunk cut by
// some other rule. A manifest may be as large as a client accepts a reply
// (under 256 MiB). The presence query asks about each distinct chunk of a
// build once, 16 bytes each, and is held in memory several times over while
// it is answered: 64 MiB is 4 Mi chunks, 8 TiB of chunks of the average
// size or 4 Mi files smaller than the least chunk, far beyond any build.
const std::size_t kChunkCap = std::size_t{chunker::FastCdc().max_size} + (std::size_t{64} << 10);
// 268435455 bytes, one byte under the 256 MiB payload limit main sets on the library.
constexpr std::size_t kManifestCap = (std::size_t{256} << 20) - 1;
constexpr std::size_t kPresenceCap = std::size_t{64} << 20;
// The cap for small JSON bodies: stream moves and descriptions, build flags and the Perforce
// login.
constexpr std::size_t kJsonCap = std::size_t{64} << 10;

// Every text body ends with a newline added here, and is sent as UTF-8 plain text.
void reply_text(Response& res, int status, std::string_view text) {
  res.status = status;
  // These two statuses carry no body.
  if (status == 204 || status == 304) return;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// Catalog and store errors become 500 with the error's own message; client mistakes are answered
// with 4xx by each caller instead.
void reply_failure(Response& res, const Error& error) { reply_text(res, 500, error.message); }

void reply_json(Response& res, std::string json) {
  res.status = 200;
  res.set_content(std::move(json), "application/json");
}

// The whole body must be one Record. Callers answer 400 with the reader's message when it is not.
template <typename Record>
Result<Record> read_json(const std::string& body) {
  return json::read_all<Record>(body, [](json::Reader& reader) { return Record::deserialize(reader); });
}

// A parameter given empty ("?game=") yields an empty string, not none; put_manifest relies on the
// difference.
std::optional<std::string> query_value(const Request& req, const char* key) {
  if (!req.has_param(key)) return std::nullopt;
  return req.get_param_value(key);
}

// An absent limit means no limit (an empty optional). A present but bad one, such as "limit=" or
// "limit=-1", is an error and the callers answer 400.
Result<std::optional<std::uint64_t>> query_limit(const Request& req) {
  auto text = query_value(req, "limit");
  if (!text) return std::optional<std::uint64_t>{};
  auto limit = parse_count("limit", *text);
  if (!limit) return fail(limit.error());
  return std::optional<std::uint64_t>{*limit};
}

// A Content-Length of "0" counts as no body. Any Transfer-Encoding counts as one, since its length
// is unknown.
bool announces_body(const Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

std::string too_large_text(std::size_t cap) {
  return fmt::format("request body too large: the limit is {} bytes", cap);
}

struct Refusal {
  int status;
  std::string text;
};

// What every request must pass before any handler sees it or any of its
// body is read: texts that can be stored and written into JSON, and a body
// the server can read within its limit.
std::optional<Refusal> refuse_head(const Request& req) {
  // req.path is the path as the library decoded it, so a percent-escape that yields bytes outside
  // UTF-8 is refused here.
  if (!is_valid_utf8(req.path)) return Refusal{400, "the request path is not valid UTF-8"};
  for (const auto& [key, value] : req.params) {
    if (!is_valid_utf8(key) || !is_valid_utf8(value)) {
      return Refusal{400, fmt::format("query parameter {} is not valid UTF-8", debug_quote(key))};
    }
  }
  // Only "identity", in any letter case, passes; "gzip" gets 415 before any body byte is read.
  if (req.has_header("Content-Encoding") && !ascii_iequals(req.get_header_value("Content-Encoding"), "identity")) {
    return Refusal{415, "request bodies may not be compressed (Content-Encoding)"};
  }
  const bool chunked = req.has_header("Transfer-Encoding");
  // Exactly one Transfer-Encoding header whose whole value is "chunked"; "gzip, chunked" or two
  // headers get 501.
  if (chunked && (req.get_header_value_count("Transfer-Encoding") != 1 ||
                  !ascii_iequals(req.get_header_value("Transfer-Encoding"), "chunked"))) {
    return Refusal{501, "only the chunked Transfer-Encoding is supported"};
  }
  std::optional<std::uint64_t> length;
  if (req.has_header("Content-Length")) {
    // A request giving both framings is refused, since they can disagree about where the body
    // ends.
    if (chunked) return Refusal{400, "a request may not give both Content-Length and Transfer-Encoding"};
    if (req.get_header_value_count("Content-Length") != 1) return Refusal{400, "more than one Content-Length"};
    // Must be plain digits: "+5", " 5" or "-1" get 400 with parse_count's message.
    auto parsed = parse_count("Content-Length", req.get_header_value("Content-Length"));
    if (!parsed) return Refusal{400, parsed.error().message};
    length = *parsed;
  }
  std::string_view target = req.target;
  // The cap is looked up by the raw target without its query: "PUT /chunks/ab?x=1" is looked up as
  // "/chunks/ab".
  std::size_t cap = body_cap(req.method, target.substr(0, target.find('?')));
  // A chunked body cannot be measured up front, so it is refused outright only where no body is
  // allowed; otherwise read_body enforces the cap while reading. A GET with "Content-Length: 10"
  // has cap 0 and gets 413, while "Content-Length: 0" passes.
  if ((chunked && cap == 0) || (length && *length > cap)) return Refusal{413, too_large_text(cap)};
  return std::nullopt;
}

// matches[1] is the first capture group of the route's pattern, so only routes registered with
// "([^/]+)" may call this.
Result<ChunkHash> path_hash(const Request& req, std::string_view what) {
  std::string text = req.matches[1];
  auto hash = ChunkHash::from_str(text);
  if (!hash) return fail_general(fmt::format("invalid {} {}: {}", what, debug_quote(text), hash.error().message));
  return hash;
}

// ---- Authentication ---------------------------------------------------------

using UserHandler = std::function<void(const Request&, Response&, const std::string& user)>;

// Each failure fills the 401 response with a Bearer challenge and its own text, so callers simply
// return when this gives none. The three cases are no header, a scheme other than Bearer, and a
// token no account holds.
std::optional<std::string> authenticate(const Accounts& accounts, const Request& req, Response& res) {
  auto refuse = [&](std::string_view text) {
    res.set_header("WWW-Authenticate", "Bearer");
    reply_text(res, 401, text);
    return std::nullopt;
  };
  if (!req.has_header("Authorization")) return refuse("missing bearer token");
  const std::string authorization = req.get_header_value("Authorization");
  auto token = bearer_token(authorization);
  if (!token) return refuse("authorization is not a bearer token");
  auto user = accounts.user_of(*token);
  if (!user) return refuse("unknown token");
  return user;
}

// The handler runs only for a known token and receives its user. accounts is captured by reference
// and must outlive the server.
httplib::Server::Handler signed_in(const Accounts& accounts, UserHandler handler) {
  return [&accounts, handler = std::move(handler)](const Request& req, Response& res) {
    if (auto user = authenticate(accounts, req, res)) handler(req, res, *user);
  };
}

// Bodies are read here rather than by the library, which would read them
// before the token is checked, and refuse or parse a body sent with a form
// content type. Each is held to its limit while it arrives.
enum class BodyRead { whole, too_large, broken };

// The running total is compared before the piece is passed on, so the piece that crosses the cap
// is never sunk. With cap 100 and pieces of 60 and 50, the first is sunk, the second sets over,
// and the receiver stops the read. content() then returns false, and over separates that case from
// a connection that broke mid-body.
BodyRead read_body(const httplib::ContentReader& content, std::size_t cap,
                   const std::function<void(const char*, std::size_t)>& sink) {
  std::size_t total = 0;
  bool over = false;
  bool read = content([&](const char* data, std::size_t size) {
    total += size;
    if (total > cap) {
      over = true;
      return false;
    }
    sink(data, size);
    return true;
  });
  if (over) return BodyRead::too_large;
  return read ? BodyRead::whole : BodyRead::broken;
}

// Only an overlong body gets 413; a broken or cut-off one gets 400.
void reply_unread(Response& res, BodyRead read, std::size_t cap) {
  if (read == BodyRead::too_large) return reply_text(res, 413, too_large_text(cap));
  reply_text(res, 400, "the request body could not be read");
}

// The reservation is the smallest of Content-Length, the cap and 16 MiB. A manifest announcing 200
// MiB reserves 16 MiB and grows as bytes arrive. refuse_head has already checked that the header
// parses and is within the cap.
Result<std::string> read_whole_body(const Request& req, Response& res, const httplib::ContentReader& content,
                                    std::size_t cap) {
  std::string body;
  if (req.has_header("Content-Length")) {
    body.reserve(std::min<std::size_t>(req.get_header_value<std::uint64_t>("Content-Length"),
                                       std::min(cap, kRawBodyReserveLimit)));
  }
  BodyRead read = read_body(content, cap, [&body](const char* data, std::size_t size) { body.append(data, size); });
  if (read == BodyRead::whole) return body;
  reply_unread(res, read, cap);
  // The response is already filled by reply_unread; callers only test for success, so this message
  // is never sent.
  return fail_general("unread");
}

using BodyHandler = std::function<void(const Request&, Response&, const std::string& user, const std::string& body)>;

// The token first: an unknown one is refused before a byte of the body is
// read (and the connection then closes, see the error handler).
httplib::Server::HandlerWithContentReader signed_in_with_body(const Accounts& accounts, std::size_t cap,
                                                              BodyHandler handler) {
  return [&accounts, cap, handler = std::move(handler)](const Request& req, Response& res,
                                                        const httplib::ContentReader& content) {
    // Authentication comes first; on failure the body stays unread and the error handler marks the
    // connection to close.
    auto user = authenticate(accounts, req, res);
    if (!user) return;
    auto body = read_whole_body(req, res, content, cap);
    if (body) handler(req, res, *user, *body);
  };
}

// ---- Files ------------------------------------------------------------------

struct OpenFile {
  // Owns the descriptor and closes it on destruction. It cannot be copied, so the file is shared
  // through a shared_ptr instead.
  int fd;
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  OpenFile(const OpenFile&) = delete;
  ~OpenFile() { ::close(fd); }
};

// Streams a stored object from its file without reading it whole first.
// With `corrupt`, the first byte goes out flipped.
void serve_file(Response& res, const std::filesystem::path& path, bool corrupt, std::string_view absent_text) {
  // O_CLOEXEC keeps the descriptor out of any child process.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    // A missing file is the caller's 404 text; any other open failure is 500 naming the path.
    if (error == ENOENT) return reply_text(res, 404, absent_text);
    return reply_text(res, 500, fmt::format("{}: {}", path.string(), os_message(error)));
  }
  // Wrapped before fstat, so the descriptor is closed on that error path too. The content provider
  // below keeps its own reference, because it runs after this function returns.
  auto file = std::make_shared<OpenFile>(fd);
  struct stat info {};
  if (fstat(fd, &info) != 0) return reply_text(res, 500, fmt::format("{}: {}", path.string(), os_message(errno)));
  auto size = static_cast<std::size_t>(info.st_size);
  res.status = 200;
  // An empty file gets a plain body rather than a provider. With corrupt set it becomes the single
  // byte 0x01, so the body still differs from what was stored.
  if (size == 0) {
    res.set_content(corrupt ? std::string(1, '\x01') : std::string(), kOctets);
    return;
  }
  res.set_content_provider(
      size, kOctets, [file, corrupt](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Each call reads at most 1 MiB at the asked offset, so a 2.5 MiB file goes out in at
        // least three calls. pread uses no shared file position, and each worker thread reuses its
        // own buffer across requests.
        constexpr std::size_t kBlock = 1 << 20;
        thread_local std::vector<char> buffer(kBlock);
        ssize_t got = ::pread(file->fd, buffer.data(), std::min(length, kBlock), static_cast<off_t>(offset));
        if (got <= 0) return false;  // the file shrank under us: end the connection
        // Only the piece that starts at offset 0 is changed: its first byte is XORed with 0xFF.
        if (corrupt && offset == 0) buffer[0] = static_cast<char>(buffer[0] ^ 0xFF);
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

// ---- Faults -----------------------------------------------------------------

// True when an injected fault has answered (or cut off) the request.
bool inject_chunk_fault(Faults& faults, const ChunkHash& hash, const Request& req, Response& res) {
  // The delay is applied to every chunk request before the fault is chosen, even when no fault
  // then fires.
  const auto& plan = faults.plan();
  if (plan.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delay_ms));
  switch (faults.next_chunk_request(hash)) {
    case ChunkFault::none: return false;
    case ChunkFault::reset:
      // Either way the request counts as answered; when the connection cannot be found, a 500
      // takes the place of the reset.
      if (!reset_connection(req)) reply_text(res, 500, "injected reset failed: connection not found");
      return true;
    case ChunkFault::status: {
      const int status = faults.status_for(hash);
      reply_text(res, status, fmt::format("injected status {}", status));
      return true;
    }
  }
  // Reached only for a value outside the three cases above; it then lets the request go on
  // normally.
  return false;
}

// ---- Streams ----------------------------------------------------------------

struct StreamTarget {
  std::string name;
  bool history = false;
};

// Stream names arrive percent-encoded as one path segment, '/' included, so
// they are taken from the raw target: the library decodes the path before
// routing. None when the target is not /streams/{name}[/history].
Result<std::optional<StreamTarget>> stream_target(const Request& req) {
  // For example, "/streams/main%2Fdev/history?game=g" gives the raw name "main%2Fdev" and the rest
  // "/history", so the name "main/dev" with history set. "/streams/a/b" and "/streams/" are not
  // stream targets.
  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  constexpr std::string_view prefix = "/streams/";
  if (!target.starts_with(prefix)) return std::optional<StreamTarget>{};
  target.remove_prefix(prefix.size());
  auto slash = target.find('/');
  std::string_view raw_name = target.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  if (raw_name.empty() || (!rest.empty() && rest != "/history")) return std::optional<StreamTarget>{};
  auto name = percent_decode(raw_name);
  if (!name) return fail(name.error());
  // A decoded name such as "%FF" is not UTF-8 and is refused, since it could not be stored or
  // written into JSON.
  if (!is_valid_utf8(*name)) return fail_general("the stream name is not valid UTF-8");
  return std::optional<StreamTarget>{StreamTarget{std::move(*name), rest == "/history"}};
}

// The stream of the request, answering the request itself when there is none.
std::optional<std::string> stream_name(const Request& req, Response& res, bool history) {
  // A bad escape gets 400. Not being a stream target, or the wrong kind of target, gets 404.
  // "/streams/.+" routes both forms, so a PUT to ".../history" lands here and gets 404.
  auto target = stream_target(req);
  if (!target) {
    reply_text(res, 400, target.error().message);
    return std::nullopt;
  }
  if (!*target || (*target)->history != history) {
    reply_text(res, 404, "not found");
    return std::nullopt;
  }
  return std::move((*target)->name);
}

void get_history(ServerContext& ctx, const Request& req, Response& res) {
  auto name = stream_name(req, res, true);
  if (!name) return;
  auto game = query_value(req, "game");
  auto platform = query_value(req, "platform");
  // Both must be present; empty values are passed on to the catalog.
  if (!game || !platform) return reply_text(res, 400, "game and platform are required");
  auto limit = query_limit(req);
  if (!limit) return reply_text(res, 400, limit.error().message);
  auto history = ctx.catalog.history(HistoryQuery{*game, *name, *platform, *limit});
  if (!history) return reply_failure(res, history.error());
  reply_json(res, api::write_list(*history));
}

void put_stream(ServerContext& ctx, const Request& req, Response& res, const std::string& user,
                const std::string& body) {
  auto name = stream_name(req, res, false);
  if (!name) return;
  auto move = read_json<api::SetStream>(body);
  if (!move) return reply_text(res, 400, move.error().message);
  auto id = ChunkHash::from_str(move->build_id);
  if (!id)
    return reply_text(res, 400,
                      fmt::format("invalid build id {}: {}", debug_quote(move->build_id), id.error().message));
  // The build is looked up by the parsed id's fmt() form, not by the text the client sent.
  auto build = ctx.catalog.build(id->fmt());
  if (!build) return reply_failure(res, build.error());
  if (!*build) return reply_text(res, 404, fmt::format("unknown build {}", id->fmt()));
  // A stream may point only at a build of the same game and platform that the body names.
  if ((*build)->game != move->game || (*build)->platform != move->platform) {
    return reply_text(res, 400,
                      fmt::format("build {} is a build of {} for {}, not of {} for {}", id->fmt(), (*build)->game,
                                  (*build)->platform, move->game, move->platform));
  }
  // The move records the signed-in user and the catalog's current time.
  auto stream =
      ctx.catalog.set_stream(StreamMove{move->game, *name, move->platform, id->fmt(), user, ctx.catalog.now()});
  if (!stream) return reply_failure(res, stream.error());
  reply_json(res, api::write_one(*stream));
}

void patch_stream(ServerContext& ctx, const Request& req, Response& res, const std::string&, const std::string& body) {
  auto name = stream_name(req, res, false);
  if (!name) return;
  auto describe = read_json<api::DescribeStream>(body);
  if (!describe) return reply_text(res, 400, describe.error().message);
  auto streams = ctx.catalog.describe_stream(describe->game, *name, describe->description);
  if (!streams) return reply_failure(res, streams.error());
  // An empty list means the game has no stream of that name.
  if (streams->empty()) return reply_text(res, 404, fmt::format("game {} has no stream {}", describe->game, *name));
  reply_json(res, api::write_list(*streams));
}

// ---- Builds -----------------------------------------------------------------

void get_builds(ServerContext& ctx, const Request& req, Response& res) {
  // Every filter is optional; absent parameters reach the catalog as none.
  auto limit = query_limit(req);
  if (!limit) return reply_text(res, 400, limit.error().message);
  auto builds = ctx.catalog.builds(
      BuildQuery{query_value(req, "game"), query_value(req, "platform"), query_value(req, "version"), *limit});
  if (!builds) return reply_failure(res, builds.error());
  reply_json(res, api::write_list(*builds));
}

void patch_build(ServerContext& ctx, const Request& req, Response& res, const std::string&, const std::string& body) {
  auto id = path_hash(req, "build id");
  if (!id) return reply_text(res, 400, id.error().message);
  auto flags = read_json<api::FlagBuild>(body);
  if (!flags) return reply_text(res, 400, flags.error().message);
  // None from the catalog means no build has this id, so 404.
  auto build = ctx.catalog.flag_build(id->fmt(), *flags);
  if (!build) return reply_failure(res, build.error());
  if (!*build) return reply_text(res, 404, fmt::format("unknown build {}", id->fmt()));
  reply_json(res, api::write_one(**build));
}

// ---- Manifests --------------------------------------------------------------

api::BuildInfo build_info(const ChunkHash& id, const manifest::Manifest& manifest, const Request& req,
                          const std::string& user, std::int64_t now) {
  // The caller has already checked that game and platform are present and non-empty; version, rev
  // and config stay optional. Chunks are counted over all files: two files of 3 and 5 chunks give
  // 8.
  api::BuildInfo build;
  build.id = id.fmt();
  build.game = req.get_param_value("game");
  build.platform = req.get_param_value("platform");
  build.version = query_value(req, "version");
  build.rev = query_value(req, "rev");
  build.config = query_value(req, "config");
  build.files = manifest.files.size();
  for (const auto& file : manifest.files) build.chunks += file.chunks.size();
  build.size = manifest::build_size(manifest);
  build.uploaded_by = user;
  build.created_at = now;
  return build;
}

void put_manifest(ServerContext& ctx, const Request& req, Response& res, const std::string& user,
                  const std::string& body) {
  auto id = path_hash(req, "build id");
  if (!id) return reply_text(res, 400, id.error().message);
  auto game = query_value(req, "game");
  auto platform = query_value(req, "platform");
  if (!game || game->empty() || !platform || platform->empty()) {
    return reply_text(res, 400, "game and platform are required");
  }
  // The manifest is checked against its id before anything is stored; a bad one gets 400 and
  // leaves the store untouched.
  auto manifest = check_manifest(ctx.content, *id, as_bytes(body));
  if (!manifest) return reply_text(res, 400, manifest.error().message);
  // The manifest is stored before the catalog records the build, so a recorded build always has
  // its manifest on disk.
  if (auto stored = ctx.content.put_manifest(*id, as_bytes(body)); !stored) return reply_failure(res, stored.error());
  // added->build is the record the catalog holds for this id, which may be an earlier upload's;
  // the checks below compare it with this request.
  auto added = ctx.catalog.add_build(build_info(*id, *manifest, req, user, ctx.catalog.now()));
  if (!added) return reply_failure(res, added.error());
  const auto& build = added->build;
  // Only the game is compared here; another platform for the same id is not refused by this check.
  if (build.game != *game) {
    return reply_text(
        res, 409,
        fmt::format("build {} is already recorded as a build of {} for {}", build.id, build.game, build.platform));
  }
  // The same upload again is answered with the record; other metadata would
  // be dropped, so it is refused with what the server holds.
  if (build.version != query_value(req, "version") || build.rev != query_value(req, "rev") ||
      build.config != query_value(req, "config")) {
    // The message names the version the server holds, or says it has none.
    return reply_text(res, 409,
                      fmt::format("build {} is already published for {} as {}", build.id, build.platform,
                                  build.version ? *build.version : "a build without a version"));
  }
  reply_json(res, api::write_one(build));
}

// ---- Chunks -----------------------------------------------------------------

void post_have(ServerContext& ctx, const Request&, Response& res, const std::string&, const std::string& body) {
  // The hash size comes from ChunkHash itself. A 48-byte body is three hashes and a 50-byte one
  // gets 400; an empty body asks about none and gets an empty 200.
  constexpr std::size_t kHashSize = sizeof(ChunkHash{}.bytes);
  if (body.size() % kHashSize != 0) {
    return reply_text(res, 400,
                      fmt::format("the body of {} bytes is not a whole number of 16-byte hashes", body.size()));
  }
  std::vector<ChunkHash> asked(body.size() / kHashSize);
  for (std::size_t i = 0; i < asked.size(); ++i)
    std::memcpy(asked[i].bytes.data(), body.data() + i * kHashSize, kHashSize);
  // The answer is the raw bytes of each missing hash, one after another, in the order missing
  // returns them.
  auto absent = ctx.content.missing(asked);
  std::string answer(absent.size() * kHashSize, '\0');
  for (std::size_t i = 0; i < absent.size(); ++i)
    std::memcpy(answer.data() + i * kHashSize, absent[i].bytes.data(), kHashSize);
  res.status = 200;
  res.set_content(std::move(answer), kOctets);
}

// The hash is checked before any fault, so a malformed hash never spends a fault budget.
void get_chunk(ServerContext& ctx, const Request& req, Response& res) {
  auto hash = path_hash(req, "chunk hash");
  if (!hash) return reply_text(res, 400, hash.error().message);
  if (inject_chunk_fault(ctx.faults, *hash, req, res)) return;
  serve_file(res, ctx.content.chunk_path(*hash), ctx.faults.plan().corrupt_chunks,
             fmt::format("unknown chunk {}", hash->fmt()));
}

// A chunk is hashed and written out while it arrives rather than gathered
// first, and only once the token is known.
httplib::Server::HandlerWithContentReader put_chunk(ServerContext& ctx) {
  // Authentication is done here rather than by a wrapper, because the body goes to ChunkUpload
  // piece by piece instead of into a string.
  return [&ctx](const Request& req, Response& res, const httplib::ContentReader& content) {
    if (!authenticate(ctx.accounts, req, res)) return;
    auto hash = path_hash(req, "chunk hash");
    if (!hash) return reply_text(res, 400, hash.error().message);
    ChunkUpload upload(ctx.content, *hash);
    BodyRead read =
        read_body(content, kChunkCap, [&upload](const char* data, std::size_t size) { upload.add(data, size); });
    if (read != BodyRead::whole) return reply_unread(res, read, kChunkCap);
    // Faults are injected only after the whole body has arrived and before the hash check. A
    // mismatched upload that draws a fault gets the fault's answer, and nothing is stored.
    if (inject_chunk_fault(ctx.faults, *hash, req, res)) return;
    auto actual = upload.digest();
    if (actual != *hash) {
      return reply_text(
          res, 400, fmt::format("chunk {} does not match its content (which hashes to {})", hash->fmt(), actual.fmt()));
    }
    // Stored only after the digest matches the hash in the path.
    if (auto stored = upload.store(); !stored) return reply_failure(res, stored.error());
    // Success is a bare 200 with no body.
    res.status = 200;
  };
}

// ---- Identity -----------------------------------------------------------------

void post_p4_login(ServerContext& ctx, Response& res, const std::string& body) {
  // The one handler reached without a token; the Perforce user and ticket in the body take its
  // place.
  auto login = read_json<api::P4LoginRequest>(body);
  if (!login) return reply_text(res, 400, login.error().message);
  auto grant = ctx.accounts.p4_login(login->user, login->ticket);
  if (!grant) return reply_text(res, 401, "unknown Perforce user or ticket");
  // The reply gives the granted user and token, with the third field left empty.
  reply_json(res, api::write_one(api::LoginReply{grant->user, grant->token, std::nullopt}));
}

}  // namespace

// Paths are matched by prefix except /have and /login/p4, which must match exactly: "POST /have/x"
// gets 0. Every method and path not listed, GET included, may carry no body.
std::size_t body_cap(std::string_view method, std::string_view path) {
  if (method == "PUT" && path.starts_with("/chunks/")) return kChunkCap;
  if (method == "PUT" && path.starts_with("/manifests/")) return kManifestCap;
  if (method == "POST" && path == "/have") return kPresenceCap;
  if ((method == "PUT" || method == "PATCH") && path.starts_with("/streams/")) return kJsonCap;
  if (method == "PATCH" && path.starts_with("/builds/")) return kJsonCap;
  if (method == "POST" && path == "/login/p4") return kJsonCap;
  return 0;
}

void install_routes(httplib::Server& server, ServerContext& ctx) {
  // Each wrapper below captures ctx and accounts by reference and passes ctx to the handler.
  const Accounts& accounts = ctx.accounts;
  auto with_user = [&](auto handler) {
    return signed_in(accounts, [&ctx, handler](const Request& req, Response& res, const std::string& user) {
      handler(ctx, req, res, user);
    });
  };
  auto with_body = [&](std::size_t cap, auto handler) {
    return signed_in_with_body(accounts, cap,
                               [&ctx, handler](const Request& req, Response& res, const std::string& user,
                                               const std::string& body) { handler(ctx, req, res, user, body); });
  };
  // Still requires a known token; only the user's name is not passed to the handler.
  auto without_user = [&](auto handler) {
    return signed_in(
        accounts, [&ctx, handler](const Request& req, Response& res, const std::string&) { handler(ctx, req, res); });
  };

  server.Get("/games", without_user([](ServerContext& c, const Request&, Response& res) {
               auto games = c.catalog.games();
               if (!games) return reply_failure(res, games.error());
               reply_json(res, api::write_game_list(*games));
             }));
  server.Get("/streams", without_user([](ServerContext& c, const Request& req, Response& res) {
               auto streams = c.catalog.streams(query_value(req, "game"));
               if (!streams) return reply_failure(res, streams.error());
               reply_json(res, api::write_list(*streams));
             }));
  // ".+" matches both "/streams/{name}" and its "/history" form; stream_name tells them apart from
  // the raw target.
  server.Get("/streams/.+", without_user(get_history));
  server.Put("/streams/.+", with_body(kJsonCap, put_stream));
  server.Patch("/streams/.+", with_body(kJsonCap, patch_stream));
  server.Get("/builds", without_user(get_builds));
  server.Patch("/builds/([^/]+)", with_body(kJsonCap, patch_build));
  server.Get("/events", without_user([](ServerContext& c, const Request& req, Response& res) {
               auto limit = query_limit(req);
               if (!limit) return reply_text(res, 400, limit.error().message);
               auto events = c.catalog.events(EventQuery{query_value(req, "game"), *limit});
               if (!events) return reply_failure(res, events.error());
               reply_json(res, api::write_list(*events));
             }));
  server.Get("/whoami", with_user([](ServerContext&, const Request&, Response& res, const std::string& user) {
               reply_json(res, api::write_one(api::Whoami{user}));
             }));
  // The only route without authentication; its body is still held to kJsonCap.
  server.Post("/login/p4", [&ctx](const Request& req, Response& res, const httplib::ContentReader& content) {
    auto body = read_whole_body(req, res, content, kJsonCap);
    if (body) post_p4_login(ctx, res, *body);
  });
  server.Get("/manifests/([^/]+)", without_user([](ServerContext& c, const Request& req, Response& res) {
               auto id = path_hash(req, "build id");
               if (!id) return reply_text(res, 400, id.error().message);
               serve_file(res, c.content.manifest_path(*id), false, fmt::format("unknown manifest {}", id->fmt()));
             }));
  server.Put("/manifests/([^/]+)", with_body(kManifestCap, put_manifest));
  server.Post("/have", with_body(kPresenceCap, post_have));
  server.Get("/chunks/([^/]+)", without_user(get_chunk));
  // Registered with its own handler, which authenticates before streaming the body into the store.
  server.Put("/chunks/([^/]+)", put_chunk(ctx));

  // Runs before routing. A refused request gets its status and text, and no route handler is
  // called.
  server.set_pre_routing_handler([](const Request& req, Response& res) {
    auto refusal = refuse_head(req);
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    reply_text(res, refusal->status, refusal->text);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Gives error responses a text body unless the handler already supplied one.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
    // A refused request's body may be unread, or read only in part: the
    // connection cannot carry another request after it.
    if (announces_body(req) && !res.has_header("Connection")) res.set_header("Connection", "close");
    // A body set by a handler, or a content provider, is kept as it is.
    if (!res.body.empty() || res.content_length_ > 0) return httplib::Server::HandlerResponse::Unhandled;
    // The library's bare statuses get a short text: an unmatched route gets "not found", and
    // others get their number, such as "http status 405".
    if (res.status == 404) reply_text(res, 404, "not found");
    else if (res.status == 413) reply_text(res, 413, "request body too large");
    else reply_text(res, res.status, fmt::format("http status {}", res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
}

}  // namespace kovra::devserver
