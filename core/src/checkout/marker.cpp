/*
 * Writes and reads a checkout's marker, a JSON record of server, game, platform, name and
 * build_id. write_marker makes the folder, writes the record with a trailing newline and closes
 * the file. read_marker opens the marker through the checkout folder, refuses anything but a
 * regular file, reads it whole and parses it.
 */
#include <cerrno>
#include <cstdint>
#include <string>

#include "kovra/checkout.hpp"
#include "kovra/checkout_folder.hpp"
#include "kovra/json.hpp"
#include "kovra/json_fields.hpp"

namespace kovra {
namespace {

// Both serialize and deserialize pass the members in this field order, so the two must match it.
constexpr json::Layout<5> kMarkerLayout{
    "struct CheckoutMarker",
    "struct CheckoutMarker with 5 elements",
    {{{"server"}, {"game"}, {"platform"}, {"name"}, {"build_id"}}},
};

Result<std::string> read_all(fs::ReadableFile& file) {
  std::string text;
  std::uint8_t buffer[8192];
  for (;;) {
    auto n = file.read(buffer);
    if (!n) return fail(n.error());
    // A zero-byte read ends the loop, and the text gathered so far is the whole file.
    if (*n == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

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

// The type is asked of the file opened, not of the name: a name swapped
// between a look and the open proves nothing.
Result<CheckoutMarker> read_marker(fs::Folder& checkout) {
  auto file = checkout.open_read(kMarkerFileName);
  if (!file) return fail(file.error());
  auto info = (*file)->info();
  if (!info) return fail(info.error());
  if (info->type != fs::FileType::regular) return fail(fs::os_error(EINVAL, checkout.path() / kMarkerFileName));
  auto text = read_all(**file);
  if (!text) return fail(text.error());
  auto marker = CheckoutMarker::deserialize(*text);
  // A parse failure keeps only its message, so a malformed marker reports no OS code.
  if (!marker) return fail_general(marker.error().message);
  return marker;
}

Status write_marker(const fs::Path& dir, const CheckoutMarker& marker, fs::FileSystem& fs) {
  KOVRA_TRY(fs.create_dirs(dir));
  std::string text = marker.serialize();
  text += '\n';
  auto file = fs.open_write(dir / kMarkerFileName, 0666);
  if (!file) return fail(file.error());
  KOVRA_TRY((*file)->append(as_bytes(text)));
  // The close status is returned, so a failure reported at close counts as a failed write.
  return (*file)->close();
}

}  // namespace kovra
