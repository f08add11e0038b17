#include <array>
#include <string>

#include "kovra/checkout.hpp"
#include "kovra/json.hpp"

namespace kovra {
namespace {

constexpr std::array<json::Field, 5> kMarkerFields{{
    {"server"}, {"game"}, {"platform"}, {"name"}, {"build_id"},
}};
constexpr json::RecordShape kMarkerShape{
    "struct CheckoutMarker",
    "struct CheckoutMarker with 5 elements",
    kMarkerFields,
};

std::array<std::string*, 5> fields_of(CheckoutMarker& marker) {
  return {&marker.server, &marker.game, &marker.platform, &marker.name, &marker.build_id};
}

}  // namespace

std::string CheckoutMarker::serialize() const {
  json::Writer writer(json::Style::pretty);
  writer.begin_object();
  writer.key("server").string(server);
  writer.key("game").string(game);
  writer.key("platform").string(platform);
  writer.key("name").string(name);
  writer.key("build_id").string(build_id);
  writer.end_object();
  return writer.take();
}

Result<CheckoutMarker> CheckoutMarker::deserialize(std::string_view text) {
  return json::read_all<CheckoutMarker>(text, [](json::Reader& reader) -> Result<CheckoutMarker> {
    CheckoutMarker marker;
    auto fields = fields_of(marker);
    KOVRA_TRY(reader.record(kMarkerShape, [&](std::size_t index) -> Status {
      auto value = reader.string();
      if (!value) return fail(value.error());
      *fields[index] = std::move(*value);
      return {};
    }));
    return marker;
  });
}

Status write_marker(const fs::Path& dir, const CheckoutMarker& marker, fs::FileSystem& fs) {
  KOVRA_TRY(fs.create_dirs(dir));
  std::string text = marker.serialize();
  text += '\n';
  auto file = fs.open_write(dir / kMarkerFileName, 0666);
  if (!file) return fail(file.error());
  KOVRA_TRY((*file)->append(as_bytes(text)));
  return (*file)->close();
}

}  // namespace kovra
