/*
 * Turns the server's JSON reply bodies into API records, and writes a game list back. Each reader
 * hands the body to json::read_all with a callback that reads one value. The list readers walk the
 * array with reader.list and read each element through the record type's own static deserialize.
 * They answer either every element or the first failure.
 */
#include <utility>

#include "kovra/api.hpp"

namespace kovra::api {
namespace {

// A whole reply body holding one array of records. Nothing of the list is
// answered unless every element reads.
template <typename Record>
Result<std::vector<Record>> read_records(std::string_view body) {
  return json::read_all<std::vector<Record>>(body, [](json::Reader& reader) -> Result<std::vector<Record>> {
    std::vector<Record> records;
    KOVRA_TRY(reader.list([&]() -> Status {
      auto record = Record::deserialize(reader);
      // The first element that fails to read ends reader.list with its error, so the records
      // gathered so far are dropped.
      if (!record) return fail(std::move(record).error());
      records.push_back(std::move(*record));
      return {};
    }));
    return records;
  });
}

template <typename Record>
Result<Record> read_one(std::string_view body) {
  return json::read_all<Record>(body, [](json::Reader& reader) { return Record::deserialize(reader); });
}

}  // namespace

Result<std::vector<std::string>> read_game_list(std::string_view body) {
  return json::read_all<std::vector<std::string>>(body, [](json::Reader& reader) -> Result<std::vector<std::string>> {
    std::vector<std::string> games;
    KOVRA_TRY(reader.list([&]() -> Status {
      // Any element that is not a string fails the whole list with the reader's message.
      auto game = reader.string();
      if (!game) return fail(std::move(game).error());
      games.push_back(std::move(*game));
      return {};
    }));
    return games;
  });
}

Result<std::vector<BuildInfo>> read_build_list(std::string_view body) { return read_records<BuildInfo>(body); }
Result<std::vector<StreamInfo>> read_stream_list(std::string_view body) { return read_records<StreamInfo>(body); }
Result<std::vector<StreamHistoryInfo>> read_stream_history(std::string_view body) {
  return read_records<StreamHistoryInfo>(body);
}
Result<std::vector<EventInfo>> read_event_list(std::string_view body) { return read_records<EventInfo>(body); }
Result<Whoami> read_whoami(std::string_view body) { return read_one<Whoami>(body); }
Result<LoginReply> read_login_reply(std::string_view body) { return read_one<LoginReply>(body); }

// Writes the same array shape that read_game_list reads, in the vector's order; an empty vector
// gives an empty array.
std::string write_game_list(const std::vector<std::string>& games) {
  json::Writer writer;
  writer.begin_array();
  for (const auto& game : games) writer.string(game);
  writer.end_array();
  return writer.take();
}

}  // namespace kovra::api
