// The JSON records that cross the page interface: the request records read
// from a command's `request` argument, the answer records written back, and
// the "op-progress" payload. The desktop's keys are camel case, except
// LocalTarget's (see prefs.hpp), which keeps `build_id`.
//
// Readers take an object (unknown keys ignored) or an array of one value per
// key in key order. Their failure texts are the JSON reader's: "missing
// field `stream`", "invalid type: null, expected a string", "invalid type:
// integer `5`, expected struct FetchRequest", "invalid length 2, expected
// struct FetchRequest with 3 elements", with the position that the
// reader's option gives (none in an argument error).
//
// Writers are compact, every key always present, in the order declared.
//
// Threads: the records are plain values; their readers and writers may run
// on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovra/api.hpp"
#include "kovra/error.hpp"
#include "kovra/json.hpp"
#include "kovra/store.hpp"
#include "kovra/transfer.hpp"
#include "model/state.hpp"

namespace kovra_desktop {

// ---- requests

struct LoginRequest {
  std::string server;
  std::string token;
  std::string build_root;  // "buildRoot"
  static kovra::Result<LoginRequest> deserialize(kovra::json::Reader& reader);
  bool operator==(const LoginRequest&) const = default;
};

struct P4LoginRequest {
  std::string server;
  std::string build_root;  // "buildRoot"
  static kovra::Result<P4LoginRequest> deserialize(kovra::json::Reader& reader);
  bool operator==(const P4LoginRequest&) const = default;
};

struct FetchRequest {
  std::string build_id;  // "buildId"
  std::string platform;
  std::string stream;  // "" asks for a copy fetched by build id
  static kovra::Result<FetchRequest> deserialize(kovra::json::Reader& reader);
  bool operator==(const FetchRequest&) const = default;
};

// The optional texts are absent when their key is missing or null; as read
// they keep what the page sent, white space and empty texts included.
struct PublishRequest {
  std::string build_id;  // "buildId"
  std::string platform;
  std::optional<std::string> version;
  std::optional<std::string> rev;
  std::optional<std::string> config;
  std::optional<std::string> stream;
  std::optional<std::string> note;
  bool pinned = false;
  static kovra::Result<PublishRequest> deserialize(kovra::json::Reader& reader);
  // The request as publish uses it: each optional text trimmed of Unicode
  // white space at both ends and absent when nothing is left; the other
  // fields as they are.
  PublishRequest cleaned() const;
  bool operator==(const PublishRequest&) const = default;
};

// ---- answers

struct SessionInfo {
  bool has_token = false;  // "hasToken": server and token both non-empty
  std::string server;
  std::string build_root;  // "buildRoot"
  std::string game;
  void serialize(kovra::json::Writer& writer) const;
};

struct User {
  std::string user;
  void serialize(kovra::json::Writer& writer) const;
};

struct Dashboard {
  std::vector<kovra::api::StreamInfo> streams;
  std::vector<kovra::api::StreamHistoryInfo> history;
  std::vector<kovra::api::BuildInfo> builds;
  std::vector<LocalTarget> targets;
  std::vector<kovra::api::EventInfo> events;
  void serialize(kovra::json::Writer& writer) const;
};

struct Staged {
  std::string build_id;  // "buildId"
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  kovra::remote::TransferPlan plan;
  void serialize(kovra::json::Writer& writer) const;
};

struct CheckoutUsage {
  std::string game;
  std::string platform;
  std::string name;
  std::string path;
  std::string build_id;  // "buildId"
  std::uint64_t bytes = 0;
  bool exists = false;
  void serialize(kovra::json::Writer& writer) const;
};

struct StorageInfo {
  kovra::store::StoreUsage cache;
  std::string cache_path;  // "cachePath"
  std::vector<CheckoutUsage> checkouts;
  std::uint64_t checkout_bytes = 0;  // "checkoutBytes"
  void serialize(kovra::json::Writer& writer) const;
};

// The payload of "op-progress".
struct OpProgress {
  std::string phase;  // "download", "install", "chunk" or "upload"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  void serialize(kovra::json::Writer& writer) const;
};

// A record's compact JSON.
template <typename Record>
std::string to_json(const Record& record) {
  kovra::json::Writer writer(kovra::json::Style::compact);
  record.serialize(writer);
  return writer.take();
}

}  // namespace kovra_desktop
