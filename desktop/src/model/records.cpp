/*
 * Reads the page's requests and writes the desktop's answers as JSON. Each request reader fills a
 * default record through read_record with a Layout whose keys are listed in field order, so the
 * Layout's key order and the order of the fields passed must match. Each answer writes one object
 * key by key through the Writer, with lists of nested records going through write_list.
 */
#include "model/records.hpp"

#include "kovra/json_fields.hpp"
#include "kovra/text.hpp"
#include "model/prefs.hpp"

namespace kovra_desktop {
namespace {

using kovra::Result;
using kovra::json::Layout;
using kovra::json::read_record;
using kovra::json::Reader;
using kovra::json::Writer;

// Second element of a key entry. The keys given it, PublishRequest's optional texts, may be
// missing; a key without it fails the read with a missing-field error.
constexpr bool optional = false;
// The page's requests name the array's whole length when it is too long.
constexpr auto counted = kovra::json::LongArray::invalid_length;

// The first text names the record in a wrong-type error, the second in a wrong-length error. An
// array request must hold exactly 3 values: server, token, buildRoot.
constexpr Layout<3> login_layout{
    "struct LoginRequest", "struct LoginRequest with 3 elements", {{{"server"}, {"token"}, {"buildRoot"}}}, counted};

constexpr Layout<2> p4_login_layout{
    "struct P4LoginRequest", "struct P4LoginRequest with 2 elements", {{{"server"}, {"buildRoot"}}}, counted};

constexpr Layout<3> fetch_layout{
    "struct FetchRequest", "struct FetchRequest with 3 elements", {{{"buildId"}, {"platform"}, {"stream"}}}, counted};

// As an array, a publish request holds all 8 values in this order, and pinned is required even
// though the record defaults it to false.
constexpr Layout<8> publish_layout{"struct PublishRequest",
                                   "struct PublishRequest with 8 elements",
                                   {{{"buildId"},
                                     {"platform"},
                                     {"version", optional},
                                     {"rev", optional},
                                     {"config", optional},
                                     {"stream", optional},
                                     {"note", optional},
                                     {"pinned"}}},
                                   counted};

// Writes the records as one array in vector order, each by its own serialize; an empty vector
// gives [].
template <typename Record>
void write_list(Writer& writer, const std::vector<Record>& records) {
  writer.begin_array();
  for (const auto& record : records) record.serialize(writer);
  writer.end_array();
}

}  // namespace

// ---- requests

Result<LoginRequest> LoginRequest::deserialize(Reader& reader) {
  LoginRequest r;
  // The fields follow login_layout's key order, and a failed read answers its error instead of the
  // record.
  KOVRA_TRY(read_record(reader, login_layout, r.server, r.token, r.build_root));
  return r;
}

Result<P4LoginRequest> P4LoginRequest::deserialize(Reader& reader) {
  P4LoginRequest r;
  KOVRA_TRY(read_record(reader, p4_login_layout, r.server, r.build_root));
  return r;
}

Result<FetchRequest> FetchRequest::deserialize(Reader& reader) {
  FetchRequest r;
  KOVRA_TRY(read_record(reader, fetch_layout, r.build_id, r.platform, r.stream));
  return r;
}

Result<PublishRequest> PublishRequest::deserialize(Reader& reader) {
  PublishRequest r;
  KOVRA_TRY(read_record(reader, publish_layout, r.build_id, r.platform, r.version, r.rev, r.config, r.stream, r.note,
                        r.pinned));
  return r;
}

// Works on a copy, so the request as read stays unchanged. For example, version "  1.2 " becomes
// "1.2", and a note of only spaces becomes absent.
PublishRequest PublishRequest::cleaned() const {
  auto clean = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    std::string_view kept = kovra::trim_unicode(*text);
    if (kept.empty()) return std::nullopt;
    return std::string(kept);
  };
  PublishRequest r = *this;
  // The five optional texts are rewritten through pointers into the copy, while build_id, platform
  // and pinned are left untouched.
  for (std::optional<std::string>* text : {&r.version, &r.rev, &r.config, &r.stream, &r.note}) *text = clean(*text);
  return r;
}

// ---- answers

void SessionInfo::serialize(Writer& w) const {
  w.begin_object();
  w.key("hasToken").boolean(has_token);
  w.key("server").string(server);
  w.key("buildRoot").string(build_root);
  w.key("game").string(game);
  w.end_object();
}

void User::serialize(Writer& w) const { w.begin_object().key("user").string(user).end_object(); }

void Dashboard::serialize(Writer& w) const {
  w.begin_object();
  w.key("streams");
  write_list(w, streams);
  w.key("history");
  write_list(w, history);
  w.key("builds");
  write_list(w, builds);
  w.key("targets").begin_array();
  // Targets are written item by item with write_target rather than through write_list.
  for (const auto& target : targets) write_target(w, target);
  w.end_array();
  w.key("events");
  write_list(w, events);
  w.end_object();
}

void Staged::serialize(Writer& w) const {
  w.begin_object();
  w.key("buildId").string(build_id);
  w.key("files").u64(files);
  w.key("bytes").u64(bytes);
  w.key("chunks").u64(chunks);
  // The plan serializes itself to text, which raw places into the object as it stands.
  w.key("plan").raw(plan.serialize());
  w.end_object();
}

void CheckoutUsage::serialize(Writer& w) const {
  w.begin_object();
  w.key("game").string(game);
  w.key("platform").string(platform);
  w.key("name").string(name);
  w.key("path").string(path);
  w.key("buildId").string(build_id);
  w.key("bytes").u64(bytes);
  w.key("exists").boolean(exists);
  w.end_object();
}

void StorageInfo::serialize(Writer& w) const {
  w.begin_object();
  w.key("cache").raw(cache.serialize());
  w.key("cachePath").string(cache_path);
  w.key("checkouts");
  write_list(w, checkouts);
  w.key("checkoutBytes").u64(checkout_bytes);
  w.end_object();
}

void OpProgress::serialize(Writer& w) const {
  w.begin_object();
  w.key("phase").string(phase);
  w.key("done").u64(done);
  w.key("total").u64(total);
  w.end_object();
}

}  // namespace kovra_desktop
