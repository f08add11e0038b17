#include "agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <sys/socket.h>

#include "kovra/text.hpp"
#include "url.hpp"

namespace kovra::remote {
namespace {

using Clock = std::chrono::steady_clock;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error client_error(ClientFailure failure, std::string message) {
  return Error::client_failure(failure, std::move(message));
}

Error stopped_error() { return client_error(ClientFailure::other, "request cancelled"); }

bool is_followed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown != nullptr) {
    (void)list.release();
    list.reset(grown);
  }
}

// What curl's socket callbacks of one call need: a connection opened early
// is handed over as connected.
struct SocketHandOver {
  EarlyConnections* early;
  std::chrono::milliseconds most;
  std::stop_token stop;
  curl_socket_t handed = CURL_SOCKET_BAD;
};

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& hand_over = *static_cast<SocketHandOver*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && address->socktype == SOCK_STREAM) {
    const int fd = hand_over.early->take(&address->addr, address->addrlen, hand_over.most, hand_over.stop);
    if (fd >= 0) return hand_over.handed = fd;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

int on_socket_options(void* user, curl_socket_t fd, curlsocktype) {
  const auto& hand_over = *static_cast<SocketHandOver*>(user);
  return fd == hand_over.handed ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

}  // namespace

// One request sent on one connection: the first one or a redirect.
struct Agent::Hop {
  std::string method;
  std::string url;
  std::optional<std::string> content_type;  // goes with the body
  std::span<const std::uint8_t> body;
  bool has_body = false;
  bool keep_os_errors = false;
  const std::string* auth = nullptr;  // not sent after a redirect
  std::optional<std::uint64_t> body_most{};
  std::string overrun{};
  Bytes* room = nullptr;
};

namespace {

// What the callbacks learn during one curl_easy_perform.
struct Exchange {
  CURL* handle = nullptr;
  std::stop_token stop;
  std::chrono::milliseconds send_body_limit{};
  std::chrono::milliseconds body_stall{};
  bool has_body = false;
  std::optional<std::uint64_t> body_most{};
  const std::string* overrun = nullptr;

  std::size_t head_bytes = 0;
  long head_status = 0;
  bool head_done = false;
  bool has_location = false;

  Bytes body;
  std::optional<Clock::time_point> body_moved;  // the head's end, then each piece of the body
  std::optional<Error> abort;                   // the failure a callback stopped the transfer for

  std::optional<Clock::time_point> upload_start;
  bool upload_done = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {  // a new head: an interim reply may come first
    ex.head_bytes = 0;
    ex.head_done = false;
    ex.has_location = false;
    const auto space = line.find(' ');
    ex.head_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  }
  ex.head_bytes += length;
  if (ex.head_bytes > kHeadLimit) {
    ex.abort = client_error(ClientFailure::other,
                            fmt::format("response header is too big: {} > {}", ex.head_bytes, kHeadLimit));
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    if (ex.head_status >= 200) {
      ex.head_done = true;
      ex.body_moved = Clock::now();
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (ascii_iequals(line.substr(0, colon), "location")) ex.has_location = true;
  }
  return length;
}

// The most a reply may carry when the request bounds it: an error status
// keeps room for a server's error page, which may outgrow a short chunk.
std::optional<std::uint64_t> body_most(const Exchange& ex) {
  if (!ex.body_most || (ex.head_status >= 200 && ex.head_status <= 299)) return ex.body_most;
  return std::max(*ex.body_most, kLargestChunk);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (ex.body.size() + length >= kBodyLimit) {
    ex.abort = client_error(ClientFailure::other,
                            fmt::format("the response body is larger than request limit: {}", kBodyLimit));
    return 0;
  }
  const std::optional<std::uint64_t> most = body_most(ex);
  if (ex.body.empty()) {
    curl_off_t announced = -1;
    curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (most && announced > 0 && static_cast<std::uint64_t>(announced) > *most) {
      ex.abort = Error::general(*ex.overrun);
      return 0;
    }
    if (announced > 0 && static_cast<std::size_t>(announced) < kBodyLimit) ex.body.reserve(announced);
  }
  if (most && ex.body.size() + length > *most) {
    ex.abort = Error::general(*ex.overrun);
    return 0;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  ex.body.insert(ex.body.end(), bytes, bytes + length);
  ex.body_moved = Clock::now();
  return length;
}

// Ends the transfer once a stop is requested (curl calls this about once a
// second even while nothing moves), or once the response body has stopped
// arriving, so that a server that goes quiet mid-body does not hold the call
// until its deadline. Watches the request body too: it must be sent within
// its own limit, counted from when the request starts going out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t upload_now) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.stop.stop_requested()) {
    ex.abort = stopped_error();
    return 1;
  }
  const auto now = Clock::now();
  if (ex.head_done && ex.body_moved && now - *ex.body_moved > ex.body_stall) {
    ex.abort = client_error(ClientFailure::timeout, "body data reading stalled");
    return 1;
  }
  if (!ex.has_body || ex.upload_done) return 0;
  if (upload_now >= upload_total && upload_total > 0) {
    ex.upload_done = true;
    return 0;
  }
  if (!ex.upload_start) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(ex.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer > 0 || upload_now > 0) ex.upload_start = now;
    return 0;
  }
  if (now - *ex.upload_start > ex.send_body_limit) {
    ex.abort = client_error(ClientFailure::timeout, "timeout: send body");
    return 1;
  }
  return 0;
}

// An I/O failure of the connection: the system error itself where the
// caller keeps those, else the client's "io: {}".
Error io_error(int code, std::string text, bool as_os) {
  if (as_os) return Error::os(code, std::move(text));
  return client_error(code == ECONNREFUSED ? ClientFailure::connect : ClientFailure::other, "io: " + text);
}

// The system error named in curl's message for the first failure; 0 for a
// TLS read that met the end of the stream. curl's own record of the last
// errno can be overwritten while it closes the broken connection (a TLS
// close alert meets EPIPE), the message cannot.
std::optional<int> errno_in_message(std::string_view message) {
  static constexpr std::string_view kErrnoMark = ", errno ";
  if (const auto mark = message.rfind(kErrnoMark); mark != std::string_view::npos)
    return std::atoi(std::string(message.substr(mark + kErrnoMark.size())).c_str());
  for (std::string_view prefix : {"Recv failure: ", "Send failure: "}) {
    if (!message.starts_with(prefix)) continue;
    const std::string_view text = message.substr(prefix.size());
    for (int code = 1; code < 256; ++code)
      if (os_message(code) == text) return code;
  }
  return std::nullopt;
}

Error transport_error(CURLcode code, const Exchange& ex, bool as_os, const char* error_buffer) {
  if (ex.abort) return *ex.abort;
  const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);

  long connect_code = 0;
  curl_easy_getinfo(ex.handle, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (connect_code != 0 && (connect_code < 200 || connect_code > 299))
    return client_error(ClientFailure::connect, fmt::format("CONNECT proxy failed: proxy answered {}", connect_code));

  // curl refuses a single header line over its own limit (larger than the
  // head limit) before the header callback sees it, as "out of memory".
  if (code == CURLE_OUT_OF_MEMORY && !ex.head_done)
    return client_error(ClientFailure::other, fmt::format("response header is too big: {} > {}",
                                                          ex.head_bytes + CURL_MAX_HTTP_HEADER, kHeadLimit));

  long os_errno = 0;
  curl_easy_getinfo(ex.handle, CURLINFO_OS_ERRNO, &os_errno);
  const std::optional<int> named = errno_in_message(detail);
  if (named) os_errno = *named;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return client_error(ClientFailure::timeout, "timeout: per call");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return client_error(ClientFailure::other, "host not found");
    case CURLE_COULDNT_CONNECT: return io_error(ECONNREFUSED, "Connection refused", as_os);
    // A proxy that cannot reach the URL's host (SOCKS4 and an IPv6 address,
    // a SOCKS proxy that takes none of our ways to sign in) or a kind of
    // proxy this curl was built without.
    case CURLE_PROXY:
    case CURLE_NOT_BUILT_IN: return client_error(ClientFailure::connect, "connection failed");
    case CURLE_URL_MALFORMAT: return client_error(ClientFailure::other, "bad uri: " + detail);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2: return client_error(ClientFailure::other, "protocol: " + detail);
    case CURLE_RECV_ERROR:
      if (named == 0) return io_error(kUnexpectedEof, "unexpected end of file", as_os);
      if (os_errno == 0) return client_error(ClientFailure::other, "protocol: " + detail);
      return io_error(static_cast<int>(os_errno), os_message(static_cast<int>(os_errno)), as_os);
    case CURLE_SEND_ERROR:
      if (os_errno == 0) os_errno = EPIPE;
      return io_error(static_cast<int>(os_errno), os_message(static_cast<int>(os_errno)), as_os);
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      if (os_errno != 0) return io_error(static_cast<int>(os_errno), os_message(static_cast<int>(os_errno)), as_os);
      return io_error(kUnexpectedEof, "unexpected end of file", as_os);
    default: return client_error(ClientFailure::other, detail);
  }
}

}  // namespace

Agent::Agent(ClientSettings settings) : settings_(std::move(settings)) { init_curl_once(); }

Agent::~Agent() {
  for (const Idle& idle : idle_) curl_easy_cleanup(idle.handle);
}

void Agent::open_early(std::string_view url, std::size_t count) const {
  if (settings_.proxy.proxy) return;
  auto parts = check_url(url);
  if (!parts) return;
  any_early_.store(true);
  early_.open(std::move(parts->host), std::to_string(parts->port), count);
}

Result<Response> Agent::send(const Request& request, const std::optional<std::string>& auth) const {
  if (auth && !is_header_value(*auth)) return fail(client_error(ClientFailure::other, "http: invalid header value"));
  Hop hop{request.method,         request.url,      request.content_type,
          request.body,           request.has_body, request.keep_os_errors,
          auth ? &*auth : nullptr};
  hop.body_most = request.body_most;
  hop.overrun = request.overrun;
  hop.room = request.room;
  std::string first_origin;
  for (int followed = 0;; ++followed) {
    auto parts = check_url(hop.url);
    if (!parts) {
      if (followed == 0) return fail(std::move(parts).error());
      return fail(client_error(ClientFailure::other, "redirect failed"));
    }
    if (followed == 0) first_origin = parts->origin;
    if (request.body_stays_on_origin && hop.has_body && parts->origin != first_origin)
      return fail(client_error(ClientFailure::other, fmt::format("redirect to another origin refused: {} would "
                                                                 "receive the request body",
                                                                 parts->origin)));
    std::optional<std::string> location;
    bool redirect_asked = false;
    auto response = perform(hop, parts->origin, redirect_asked, location);
    if (!response || !redirect_asked || response->body_error) return response;
    if (!location) return fail(client_error(ClientFailure::other, "redirect failed"));
    if (followed == kMaxRedirects) return fail(client_error(ClientFailure::other, "too many redirects"));

    hop.url = std::move(*location);
    hop.auth = nullptr;
    const bool to_get = (response->status == 303 && hop.method != "HEAD") ||
                        ((response->status == 301 || response->status == 302) && hop.method == "POST");
    if (to_get) {
      hop.method = "GET";
      hop.content_type.reset();
      hop.has_body = false;
      hop.body = {};
    }
  }
}

Result<Response> Agent::perform(const Hop& hop, const std::string& origin, bool& redirect_asked,
                                std::optional<std::string>& location) const {
  if (settings_.stop.stop_requested()) return fail(stopped_error());
  CURL* handle = acquire(origin);
  if (handle == nullptr) return fail(client_error(ClientFailure::other, "http: cannot start a request"));
  curl_easy_reset(handle);

  Exchange ex;
  ex.handle = handle;
  ex.stop = settings_.stop;
  ex.send_body_limit = settings_.send_body;
  ex.body_stall = settings_.body_stall;
  ex.has_body = hop.has_body;
  ex.body_most = hop.body_most;
  if (hop.room != nullptr) {
    ex.body = std::move(*hop.room);
    ex.body.clear();
  }
  ex.overrun = &hop.overrun;
  char error_buffer[CURL_ERROR_SIZE] = {};

  const std::string_view roots = settings_.trusted_pem.empty() ? builtin_roots() : settings_.trusted_pem;
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};

  Slist headers;
  if (hop.auth != nullptr) append(headers, "authorization: " + *hop.auth);
  // curl would add a form content type to every body and an Expect header to
  // large ones; the system sends neither.
  append(headers, hop.content_type ? "content-type: " + *hop.content_type : std::string("Content-Type:"));
  append(headers, "Expect:");

  curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "kovra");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

  // One deadline across every phase; curl's own 300 s connect limit would
  // be a second one.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.deadline.count()));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.deadline.count()));
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLife.count()));
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);

  // Only the built-in roots: no file or folder of the system's trust store.
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO_BLOB, &blob);

  // The proxy was chosen when the Remote was made; curl must not look at
  // the environment itself.
  curl_easy_setopt(handle, CURLOPT_PROXY, settings_.proxy.proxy ? settings_.proxy.proxy->c_str() : "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, settings_.proxy.no_proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (hop.method == "GET" && !hop.has_body) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (hop.has_body) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS,
                       hop.body.empty() ? "" : reinterpret_cast<const char*>(hop.body.data()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    }
  }

  SocketHandOver hand_over{&early_, settings_.deadline, settings_.stop};
  if (any_early_.load()) {
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &hand_over);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, on_socket_options);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &hand_over);
  }

  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ex);

  CURLcode code;
  {
    // curl words its messages with the system's texts: English ones, like
    // the rest of ours (and the errno they name is matched against them).
    CLocaleTexts english;
    code = curl_easy_perform(handle);
  }

  Result<Response> result;
  if (code != CURLE_OK && !ex.head_done) {
    result = fail(transport_error(code, ex, hop.keep_os_errors, error_buffer));
  } else {
    Response response;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    // Once the head is in, a failure belongs to reading the body: the
    // connection's I/O errors keep their system kind for every caller.
    if (code != CURLE_OK) response.body_error = transport_error(code, ex, true, error_buffer);
    response.body = std::move(ex.body);
    if (code == CURLE_OK && is_followed(response.status) && ex.has_location) {
      redirect_asked = true;
      char* target = nullptr;
      curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &target);
      if (target != nullptr) location = target;
    }
    result = std::move(response);
  }
  // Detach what lives on this stack before the handle goes back to the pool.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, nullptr);
  release(handle, origin);
  return result;
}

CURL* Agent::acquire(const std::string& origin) const {
  {
    std::lock_guard lock(mutex_);
    drop_expired(Clock::now());
    // Newest first: the connection most likely still alive.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->origin == origin) {
        CURL* handle = it->handle;
        idle_.erase(std::next(it).base());
        return handle;
      }
    }
  }
  return curl_easy_init();
}

void Agent::release(CURL* handle, const std::string& origin) const {
  CURL* dropped = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    drop_expired(now);
    const auto same = std::ranges::count_if(idle_, [&](const Idle& idle) { return idle.origin == origin; });
    if (static_cast<std::size_t>(same) >= kIdlePerHost) {
      dropped = handle;
    } else {
      if (idle_.size() >= kIdleInAll) {
        dropped = idle_.front().handle;
        idle_.erase(idle_.begin());
      }
      idle_.push_back(Idle{handle, origin, now});
    }
  }
  if (dropped != nullptr) curl_easy_cleanup(dropped);
}

void Agent::drop_expired(Clock::time_point now) const {
  // Called with the lock held; closing an idle connection does no network
  // wait worth releasing the lock for.
  while (!idle_.empty() && now - idle_.front().since >= kIdleLife) {
    curl_easy_cleanup(idle_.front().handle);
    idle_.erase(idle_.begin());
  }
}

}  // namespace kovra::remote
