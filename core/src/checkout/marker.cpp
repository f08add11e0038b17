#include <string>

#include "kovra/checkout.hpp"
#include "kovra/json.hpp"
#include "kovra/json_fields.hpp"

namespace kovra {
namespace {

constexpr json::Layout<5> kMarkerLayout{
    "struct CheckoutMarker",
    "struct CheckoutMarker with 5 elements",
    {{{"server"}, {"game"}, {"platform"}, {"name"}, {"build_id"}}},
};

}  // namespace

std::string CheckoutMarker::serialize() const {
  json::Writer writer(json::Style::pretty);
  json::write_record(writer, kMarkerLayout, server, game, platform, name, build_id);
  return writer.take();
}

Result<CheckoutMarker> CheckoutMarker::deserialize(std::string_view text) {
  return json::read_all<CheckoutMarker>(text, [](json::Reader& reader) -> Result<CheckoutMarker> {
    CheckoutMarker m;
    KOVRA_TRY(json::read_record(reader, kMarkerLayout, m.server, m.game, m.platform, m.name, m.build_id));
    return m;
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
