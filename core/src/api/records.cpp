/*
 * Reads and writes the build, stream, stream-history, event, whoami and login-reply records, each
 * through a constant Layout that names its keys once. Each deserialize fills a default-built
 * record by passing its members, in key order, to read_record and returns it. Each serialize
 * passes the same members, in the same order, to write_record. Both calls pair values with keys by
 * position only, so a member list that strays from its layout's key order puts a value under the
 * wrong key.
 */
#include "kovra/api.hpp"

#include "kovra/json_fields.hpp"

namespace kovra::api {
namespace {

using json::Layout;
using json::read_record;
using json::write_record;

// Its value is false. It is given as the second member of a json::Field on the keys marked with
// it; the unmarked keys give no second member.
constexpr bool optional = false;

// The two texts feed the reader's messages. The count in the second text, 14, must match
// Layout<14> and the number of fields listed.
constexpr Layout<14> build_layout{
    "struct BuildInfo",
    "struct BuildInfo with 14 elements",
    {{{"id"},
      {"game"},
      {"platform"},
      {"version", optional},
      {"rev", optional},
      {"config", optional},
      {"size"},
      {"files"},
      {"chunks"},
      {"uploaded_by"},
      {"created_at"},
      {"broken"},
      {"pinned"},
      {"note", optional}}},
};

// The same count rule holds here: six keys, matched by position to the six members StreamInfo
// passes.
constexpr Layout<6> stream_layout{
    "struct StreamInfo",
    "struct StreamInfo with 6 elements",
    {{{"game"}, {"name"}, {"platform"}, {"build_id"}, {"updated_at"}, {"description", optional}}},
};

constexpr Layout<5> history_layout{
    "struct StreamHistoryInfo",
    "struct StreamHistoryInfo with 5 elements",
    {{{"game"}, {"name"}, {"platform"}, {"build_id"}, {"set_at"}}},
};

constexpr Layout<5> event_layout{
    "struct EventInfo",
    "struct EventInfo with 5 elements",
    {{{"at"}, {"who"}, {"action"}, {"game", optional}, {"detail"}}},
};

constexpr Layout<1> whoami_layout{
    "struct Whoami",
    "struct Whoami with 1 element",
    {{{"name"}}},
};

constexpr Layout<3> login_reply_layout{
    "struct LoginReply",
    "struct LoginReply with 3 elements",
    {{{"name"}, {"token"}, {"expires_secs", optional}}},
};

}  // namespace

Result<BuildInfo> BuildInfo::deserialize(json::Reader& reader) {
  BuildInfo b;
  // These fourteen members follow build_layout's key order exactly, and serialize below must keep
  // that same order.
  KOVRA_TRY(read_record(reader, build_layout, b.id, b.game, b.platform, b.version, b.rev, b.config, b.size, b.files,
                        b.chunks, b.uploaded_by, b.created_at, b.broken, b.pinned, b.note));
  return b;
}

void BuildInfo::serialize(json::Writer& writer) const {
  write_record(writer, build_layout, id, game, platform, version, rev, config, size, files, chunks, uploaded_by,
               created_at, broken, pinned, note);
}

Result<StreamInfo> StreamInfo::deserialize(json::Reader& reader) {
  StreamInfo s;
  KOVRA_TRY(read_record(reader, stream_layout, s.game, s.name, s.platform, s.build_id, s.updated_at, s.description));
  return s;
}

void StreamInfo::serialize(json::Writer& writer) const {
  write_record(writer, stream_layout, game, name, platform, build_id, updated_at, description);
}

Result<StreamHistoryInfo> StreamHistoryInfo::deserialize(json::Reader& reader) {
  StreamHistoryInfo h;
  KOVRA_TRY(read_record(reader, history_layout, h.game, h.name, h.platform, h.build_id, h.set_at));
  return h;
}

void StreamHistoryInfo::serialize(json::Writer& writer) const {
  write_record(writer, history_layout, game, name, platform, build_id, set_at);
}

Result<EventInfo> EventInfo::deserialize(json::Reader& reader) {
  EventInfo e;
  KOVRA_TRY(read_record(reader, event_layout, e.at, e.who, e.action, e.game, e.detail));
  return e;
}

void EventInfo::serialize(json::Writer& writer) const {
  write_record(writer, event_layout, at, who, action, game, detail);
}

Result<Whoami> Whoami::deserialize(json::Reader& reader) {
  Whoami w;
  KOVRA_TRY(read_record(reader, whoami_layout, w.name));
  return w;
}

void Whoami::serialize(json::Writer& writer) const { write_record(writer, whoami_layout, name); }

Result<LoginReply> LoginReply::deserialize(json::Reader& reader) {
  LoginReply l;
  KOVRA_TRY(read_record(reader, login_reply_layout, l.name, l.token, l.expires_secs));
  return l;
}

void LoginReply::serialize(json::Writer& writer) const {
  write_record(writer, login_reply_layout, name, token, expires_secs);
}

}  // namespace kovra::api
