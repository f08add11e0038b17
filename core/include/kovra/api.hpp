// The build server's JSON records and the request records the client sends.
//
// Threads: the records are plain values with no shared state; a thread may
// read one that no thread writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/error.hpp"
#include "kovra/json.hpp"

namespace kovra::api {

// ---- Records the server answers with --------------------------------------

struct BuildInfo {
  std::string id;
  std::string game;
  std::string platform;
  std::optional<std::string> version;
  std::optional<std::string> rev;
  std::optional<std::string> config;
  std::uint64_t size = 0;
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;
  std::string uploaded_by;
  std::int64_t created_at = 0;
  bool broken = false;
  bool pinned = false;
  std::optional<std::string> note;

  static Result<BuildInfo> deserialize(json::Reader& reader);
  void serialize(json::Writer& writer) const;
  bool operator==(const BuildInfo&) const = default;
};

struct StreamInfo {
  std::string game;
  std::string name;
  std::string platform;
  std::string build_id;
  std::int64_t updated_at = 0;
  std::optional<std::string> description;

  static Result<StreamInfo> deserialize(json::Reader& reader);
  void serialize(json::Writer& writer) const;
  bool operator==(const StreamInfo&) const = default;
};

struct StreamHistoryInfo {
  std::string game;
  std::string name;
  std::string platform;
  std::string build_id;
  std::int64_t set_at = 0;

  static Result<StreamHistoryInfo> deserialize(json::Reader& reader);
  void serialize(json::Writer& writer) const;
  bool operator==(const StreamHistoryInfo&) const = default;
};

struct EventInfo {
  std::int64_t at = 0;
  std::string who;
  std::string action;
  std::optional<std::string> game;
  std::string detail;

  static Result<EventInfo> deserialize(json::Reader& reader);
  void serialize(json::Writer& writer) const;
  bool operator==(const EventInfo&) const = default;
};

struct Whoami {
  std::string name;
  static Result<Whoami> deserialize(json::Reader& reader);
  void serialize(json::Writer& writer) const;  // for the development server
  bool operator==(const Whoami&) const = default;
};

struct LoginReply {
  std::string name;
  std::string token;
  std::optional<std::int64_t> expires_secs;
  static Result<LoginReply> deserialize(json::Reader& reader);
  void serialize(json::Writer& writer) const;  // for the development server
  bool operator==(const LoginReply&) const = default;
};

// Whole reply bodies: exactly one value, only white space after it.
Result<std::vector<std::string>> read_game_list(std::string_view body);
Result<std::vector<BuildInfo>> read_build_list(std::string_view body);
Result<std::vector<StreamInfo>> read_stream_list(std::string_view body);
Result<std::vector<StreamHistoryInfo>> read_stream_history(std::string_view body);
Result<std::vector<EventInfo>> read_event_list(std::string_view body);
Result<Whoami> read_whoami(std::string_view body);
Result<LoginReply> read_login_reply(std::string_view body);

// One record, and whole listings as arrays, in compact JSON: the forms the
// endpoints answer with (the development server writes them).
template <typename Record>
std::string write_one(const Record& record) {
  json::Writer writer;
  record.serialize(writer);
  return writer.take();
}
template <typename Record>
std::string write_list(const std::vector<Record>& records) {
  json::Writer writer;
  writer.begin_array();
  for (const auto& record : records) record.serialize(writer);
  writer.end_array();
  return writer.take();
}
std::string write_game_list(const std::vector<std::string>& games);

// ---- Records the client sends ---------------------------------------------
// Written compact, every key present, in field order. The readers serve the
// development server.

struct FlagBuild {
  std::optional<bool> broken;
  std::optional<bool> pinned;
  std::optional<std::string> note;
  std::string serialize() const;
  static Result<FlagBuild> deserialize(json::Reader& reader);
  bool operator==(const FlagBuild&) const = default;
};

struct SetStream {
  std::string game;
  std::string platform;
  std::string build_id;
  std::string serialize() const;
  static Result<SetStream> deserialize(json::Reader& reader);
  bool operator==(const SetStream&) const = default;
};

struct DescribeStream {
  std::string game;
  std::string description;
  std::string serialize() const;
  static Result<DescribeStream> deserialize(json::Reader& reader);
  bool operator==(const DescribeStream&) const = default;
};

struct P4LoginRequest {
  std::string user;
  std::string ticket;
  std::string serialize() const;
  static Result<P4LoginRequest> deserialize(json::Reader& reader);
  bool operator==(const P4LoginRequest&) const = default;
};

// Sent in the query string, never as JSON.
struct BuildFilter {
  std::optional<std::string> game;
  std::optional<std::string> platform;
  std::optional<std::string> version;
  std::optional<std::uint32_t> limit;
};

struct BuildMeta {
  std::string game;
  std::string platform;
  std::optional<std::string> version;
  std::optional<std::string> rev;
  std::optional<std::string> config;
};

}  // namespace kovra::api
