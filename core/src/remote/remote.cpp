/*
 * Remote holds a base URL, an optional Bearer authorization and an Agent. Each API method builds a
 * Request with form_url, passes it through exchange, then parses or ignores the body. exchange
 * chains send and read_body, so transport failures and non-2xx replies both come back as errors.
 * exchange_json adds a parser, and exchange_ignoring_body keeps only success or failure. Manifest
 * and chunk downloads are checked against their hash once they arrive.
 */
#include "kovra/remote.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent.hpp"
#include "client_limits.hpp"
#include "url.hpp"

namespace kovra::remote {

struct RemoteFactory {
  static Remote make(std::string_view server, std::optional<std::string> token, ClientSettings settings) {
    std::string base(server);
    while (base.ends_with('/')) base.pop_back();
    std::optional<std::string> auth;
    if (token) auth = "Bearer " + *token;
    // The proxy is always read from the environment here, replacing whatever the settings held,
    // for both factories.
    settings.proxy = proxy_from_environment();
    return Remote(std::move(base), std::move(auth), std::make_unique<Agent>(std::move(settings)));
  }
};

Remote Remote::create(std::string_view server, std::optional<std::string> token, std::stop_token stop) {
  ClientSettings settings;
  settings.stop = std::move(stop);
  return RemoteFactory::make(server, std::move(token), std::move(settings));
}

namespace internal {

// Copies each limit into the settings; the stop token is copied, not moved, since `limits` is
// const.
Remote create_remote(std::string_view server, std::optional<std::string> token, const ClientLimits& limits) {
  ClientSettings settings;
  settings.deadline = limits.deadline;
  settings.send_body = limits.send_body;
  settings.body_stall = limits.body_stall;
  settings.trusted_pem = limits.trusted_pem;
  settings.stop = limits.stop;
  return RemoteFactory::make(server, std::move(token), std::move(settings));
}

}  // namespace internal

Remote::Remote(std::string base_url, std::optional<std::string> authorization, std::unique_ptr<Agent> client)
    : base_(std::move(base_url)), auth_(std::move(authorization)), agent_(std::move(client)) {}

// Same base, authorization and settings, but the new Agent starts with no idle handles and no
// early connections.
Remote Remote::with_own_connections() const { return Remote(base_, auth_, agent_->sibling()); }

void Remote::open_connections(std::size_t count) const { agent_->open_early(base_, count); }

// Defaulted here, where Agent is a complete type, because the unique_ptr<Agent> member needs it to
// move and destroy.
Remote::Remote(Remote&&) noexcept = default;
Remote& Remote::operator=(Remote&&) noexcept = default;
Remote::~Remote() = default;

Result<Response> Remote::send(const Request& request) const { return agent_->send(request, auth_); }

namespace {

Request get(std::string url) { return Request{"GET", std::move(url), std::nullopt, {}, false, false}; }

Request with_json(std::string method, std::string url, const std::string& body) {
  return Request{std::move(method), std::move(url), "application/json", as_bytes(body), true, false};
}

Request with_bytes(std::string method, std::string url, std::span<const std::uint8_t> body) {
  return Request{std::move(method), std::move(url), std::nullopt, body, true, false};
}

// Sends, then judges the reply.
Result<Bytes> exchange(const Remote& remote, const Request& request) {
  auto response = remote.send(request);
  // A transport failure is passed on unchanged; read_body is never reached.
  if (!response) return fail(std::move(response).error());
  return read_body(std::move(*response));
}

template <typename T, typename Read>
Result<T> exchange_json(const Remote& remote, const Request& request, Read read) {
  auto body = exchange(remote, request);
  if (!body) return fail(std::move(body).error());
  return read(as_text(*body));
}

Status exchange_ignoring_body(const Remote& remote, const Request& request) {
  auto body = exchange(remote, request);
  if (!body) return fail(std::move(body).error());
  return {};
}

void add_if(Query& query, std::string_view key, const std::optional<std::string>& value) {
  // An absent value leaves the key out of the query altogether, rather than sending it empty.
  if (value) query.emplace_back(key, *value);
}

std::string stream_path(std::string_view name, std::string_view rest = {}) {
  // The name is encoded as a single path segment so characters in it cannot change the path;
  // `rest` is appended as given.
  return fmt::format("/streams/{}{}", encode_path_segment(name), rest);
}

}  // namespace

Result<std::vector<std::string>> Remote::list_games() const {
  return exchange_json<std::vector<std::string>>(*this, get(form_url(base_, "/games", {})), api::read_game_list);
}

Result<std::vector<api::StreamInfo>> Remote::list_streams(const std::optional<std::string>& game) const {
  Query query;
  add_if(query, "game", game);
  return exchange_json<std::vector<api::StreamInfo>>(*this, get(form_url(base_, "/streams", query)),
                                                     api::read_stream_list);
}

Result<std::vector<api::StreamHistoryInfo>> Remote::stream_history(const std::string& game, const std::string& name,
                                                                   const std::string& platform,
                                                                   std::uint32_t limit) const {
  const std::string limit_text = std::to_string(limit);
  const Query query{{"game", game}, {"platform", platform}, {"limit", limit_text}};
  return exchange_json<std::vector<api::StreamHistoryInfo>>(
      *this, get(form_url(base_, stream_path(name, "/history"), query)), api::read_stream_history);
}

Status Remote::set_stream(const std::string& game, const std::string& name, const std::string& platform,
                          const ChunkHash& build) const {
  const std::string body = api::SetStream{game, platform, build.fmt()}.serialize();
  return exchange_ignoring_body(*this, with_json("PUT", form_url(base_, stream_path(name), {}), body));
}

Status Remote::describe_stream(const std::string& game, const std::string& name, const std::string& description) const {
  const std::string body = api::DescribeStream{game, description}.serialize();
  return exchange_ignoring_body(*this, with_json("PATCH", form_url(base_, stream_path(name), {}), body));
}

Result<std::vector<api::BuildInfo>> Remote::list_builds(const api::BuildFilter& filter) const {
  Query query;
  add_if(query, "game", filter.game);
  add_if(query, "platform", filter.platform);
  add_if(query, "version", filter.version);
  const std::string limit_text = filter.limit ? std::to_string(*filter.limit) : std::string();
  if (filter.limit) query.emplace_back("limit", limit_text);
  return exchange_json<std::vector<api::BuildInfo>>(*this, get(form_url(base_, "/builds", query)),
                                                    api::read_build_list);
}

Status Remote::flag_build(const ChunkHash& id, const api::FlagBuild& flag) const {
  const std::string body = flag.serialize();
  return exchange_ignoring_body(*this, with_json("PATCH", form_url(base_, "/builds/" + id.fmt(), {}), body));
}

Result<std::vector<api::EventInfo>> Remote::events(const std::optional<std::string>& game, std::uint32_t limit) const {
  const std::string limit_text = std::to_string(limit);
  Query query{{"limit", limit_text}};
  add_if(query, "game", game);
  return exchange_json<std::vector<api::EventInfo>>(*this, get(form_url(base_, "/events", query)),
                                                    api::read_event_list);
}

Result<api::Whoami> Remote::whoami() const {
  return exchange_json<api::Whoami>(*this, get(form_url(base_, "/whoami", {})), api::read_whoami);
}

Result<api::LoginReply> Remote::p4_login(const std::string& user, const std::string& ticket) const {
  const std::string body = api::P4LoginRequest{user, ticket}.serialize();
  Request request = with_json("POST", form_url(base_, "/login/p4", {}), body);
  // The only request that sets body_stays_on_origin; its body holds the user's ticket.
  request.body_stays_on_origin = true;
  return exchange_json<api::LoginReply>(*this, request, api::read_login_reply);
}

Result<Manifest> Remote::get_manifest(const ChunkHash& id) const {
  auto body = exchange(*this, get(form_url(base_, "/manifests/" + id.fmt(), {})));
  if (!body) return fail(std::move(body).error());
  // The manifest must hash to the id that was asked for; any mismatch fails before parsing.
  if (ChunkHash::of(*body) != id) return fail_general(fmt::format("manifest {} corrupt in transit", id.fmt()));
  return Manifest::from_bytes(*body);
}

Result<ChunkHash> Remote::put_manifest(const Manifest& manifest, const api::BuildMeta& meta) const {
  const Bytes bytes = manifest.to_bytes();
  // The id in the URL is the hash of the exact bytes sent, the same check that get_manifest makes
  // on download.
  const ChunkHash id = ChunkHash::of(bytes);
  Query query{{"game", meta.game}, {"platform", meta.platform}};
  add_if(query, "version", meta.version);
  add_if(query, "rev", meta.rev);
  add_if(query, "config", meta.config);
  KOVRA_TRY(exchange_ignoring_body(*this, with_bytes("PUT", form_url(base_, "/manifests/" + id.fmt(), query), bytes)));
  return id;
}

Result<std::vector<ChunkHash>> Remote::missing_chunks(std::span<const ChunkHash> hashes) const {
  Bytes request_body;
  // 16 bytes per hash; for example, three hashes make a 48-byte body.
  request_body.reserve(hashes.size() * 16);
  for (const ChunkHash& hash : hashes) request_body.insert(request_body.end(), hash.bytes.begin(), hash.bytes.end());
  auto body = exchange(*this, with_bytes("POST", form_url(base_, "/have", {}), request_body));
  if (!body) return fail(std::move(body).error());
  // The reply must be whole 16-byte hashes: 40 bytes fails, and an empty reply means nothing is
  // missing.
  if (body->size() % 16 != 0) return fail_general("malformed /have response");
  std::vector<ChunkHash> missing(body->size() / 16);
  for (std::size_t i = 0; i < missing.size(); ++i) std::copy_n(body->begin() + 16 * i, 16, missing[i].bytes.begin());
  return missing;
}

Result<Bytes> Remote::get_chunk(const ChunkHash& hash, std::uint64_t length) const {
  Bytes bytes;
  // Reuses get_chunk_into with a fresh buffer.
  KOVRA_TRY(get_chunk_into(hash, length, bytes));
  return bytes;
}

Status Remote::get_chunk_into(const ChunkHash& hash, std::uint64_t length, Bytes& into) const {
  Request request = get(form_url(base_, "/chunks/" + hash.fmt(), {}));
  request.keep_os_errors = true;
  // The expected length is capped at kLargestChunk, and that cap also appears in the overrun
  // message.
  request.body_most = std::min(length, kLargestChunk);
  request.overrun = fmt::format("chunk {} reply is longer than its {} bytes", hash.fmt(), *request.body_most);
  request.room = &into;
  auto body = exchange(*this, request);
  if (!body) return fail(std::move(body).error());
  // On success `into` is replaced by the received body, whatever it held before.
  into = std::move(*body);
  if (ChunkHash::of(into) != hash) {
    // Cleared on a mismatch, so the caller is never left holding corrupt bytes.
    into.clear();
    return fail_general(fmt::format("chunk {} corrupt in transit", hash.fmt()));
  }
  return {};
}

Status Remote::put_chunk(const ChunkHash& hash, std::span<const std::uint8_t> bytes) const {
  Request request = with_bytes("PUT", form_url(base_, "/chunks/" + hash.fmt(), {}), bytes);
  // Chunk uploads and downloads are the only requests that set keep_os_errors.
  request.keep_os_errors = true;
  return exchange_ignoring_body(*this, request);
}

}  // namespace kovra::remote
