/*
 * Turns the flag-build, set-stream, describe-stream and login request records into compact JSON
 * text for a request body, and reads each one back from a json::Reader. Each record has a Layout
 * naming its keys. Serialize hands its members, in that key order, to compact, and deserialize
 * hands the same members, in the same order, to read_record.
 */
#include "kovra/api.hpp"

#include "kovra/json_fields.hpp"

namespace kovra::api {
namespace {

using json::Layout;
using json::read_record;
using json::write_record;

// Its value is false. It fills the second member of each json::Field that names it.
constexpr bool optional = false;

// All three keys here carry the marker, unlike set_stream_layout, whose keys carry none.
constexpr Layout<3> flag_build_layout{
    "struct FlagBuild",
    "struct FlagBuild with 3 elements",
    {{{"broken", optional}, {"pinned", optional}, {"note", optional}}},
};

constexpr Layout<3> set_stream_layout{
    "struct SetStream",
    "struct SetStream with 3 elements",
    {{{"game"}, {"platform"}, {"build_id"}}},
};

constexpr Layout<2> describe_stream_layout{
    "struct DescribeStream",
    "struct DescribeStream with 2 elements",
    {{{"game"}, {"description"}}},
};

constexpr Layout<2> p4_login_layout{
    "struct P4LoginRequest",
    "struct P4LoginRequest with 2 elements",
    {{{"user"}, {"ticket"}}},
};

// Request bodies are compact, with every key present.
template <std::size_t N, typename... Values>
std::string compact(const Layout<N>& layout, const Values&... values) {
  // A fresh writer is made for each call, so the text taken holds this one object and nothing
  // else.
  json::Writer writer(json::Style::compact);
  write_record(writer, layout, values...);
  return writer.take();
}

}  // namespace

std::string FlagBuild::serialize() const { return compact(flag_build_layout, broken, pinned, note); }

Result<FlagBuild> FlagBuild::deserialize(json::Reader& reader) {
  FlagBuild f;
  KOVRA_TRY(read_record(reader, flag_build_layout, f.broken, f.pinned, f.note));
  return f;
}

std::string SetStream::serialize() const { return compact(set_stream_layout, game, platform, build_id); }

Result<SetStream> SetStream::deserialize(json::Reader& reader) {
  SetStream s;
  KOVRA_TRY(read_record(reader, set_stream_layout, s.game, s.platform, s.build_id));
  return s;
}

std::string DescribeStream::serialize() const { return compact(describe_stream_layout, game, description); }

Result<DescribeStream> DescribeStream::deserialize(json::Reader& reader) {
  DescribeStream d;
  KOVRA_TRY(read_record(reader, describe_stream_layout, d.game, d.description));
  return d;
}

std::string P4LoginRequest::serialize() const { return compact(p4_login_layout, user, ticket); }

Result<P4LoginRequest> P4LoginRequest::deserialize(json::Reader& reader) {
  P4LoginRequest p;
  KOVRA_TRY(read_record(reader, p4_login_layout, p.user, p.ticket));
  return p;
}

}  // namespace kovra::api
