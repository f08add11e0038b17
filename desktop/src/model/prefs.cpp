/*
 * Maps DesktopPrefs to and from JSON and the file. read_prefs chooses the array or object form
 * from the first non-blank character, and both forms feed read_prefs_field by index, 0 for the
 * game and 1 for the targets. Each target goes through read_target, which shares target_layout
 * with write_target. load_prefs and save_prefs locate the file with prefs_path and go through
 * file_system(files).
 */
#include "model/prefs.hpp"

#include "kovra/bytes.hpp"
#include "kovra/json_fields.hpp"

namespace kovra_desktop {
namespace {

using kovra::Result;
using kovra::Status;
using kovra::json::Field;
using kovra::json::Reader;
using kovra::json::RecordShape;
using kovra::json::Writer;
namespace fs = kovra::fs;

// The key order here fixes the order of the fields passed to write_record and read_record; both
// functions must keep it.
constexpr kovra::json::Layout<5> target_layout{"struct LocalTarget",
                                               "struct LocalTarget with 5 elements",
                                               {{{"game"}, {"platform"}, {"name"}, {"path"}, {"build_id"}}}};

// Field positions are the indexes read_prefs_field receives: game is 0, targets 1.
constexpr Field prefs_fields[] = {{"game", false}, {"targets", false}};
constexpr RecordShape prefs_shape{"struct DesktopPrefs", "struct DesktopPrefs with 2 elements", prefs_fields};

Status read_targets(Reader& reader, std::vector<LocalTarget>& targets) {
  return reader.list([&]() -> Status {
    auto target = read_target(reader);
    if (!target) return std::unexpected(std::move(target).error());
    // Targets are appended as read; a failing target ends the list with its error, and that error
    // fails the whole read_prefs.
    targets.push_back(std::move(*target));
    return {};
  });
}

// Any index other than 0 reads targets, matching the two-field shape.
Status read_prefs_field(Reader& reader, std::size_t index, DesktopPrefs& prefs) {
  if (index == 0) {
    auto game = reader.string();
    if (!game) return std::unexpected(std::move(game).error());
    prefs.game = std::move(*game);
    return {};
  }
  return read_targets(reader, prefs.targets);
}

// The array form may leave out trailing elements, which keep their defaults.
Status read_prefs_array(Reader& reader, DesktopPrefs& prefs) {
  std::size_t index = 0;
  return reader.list([&]() -> Status {
    // A third element fails at once; index counts the elements seen so far.
    if (index >= 2)
      return std::unexpected(reader.error("invalid length 3, expected struct DesktopPrefs with 2 elements"));
    return read_prefs_field(reader, index++, prefs);
  });
}

}  // namespace

void write_target(Writer& w, const LocalTarget& t) {
  kovra::json::write_record(w, target_layout, t.game, t.platform, t.name, t.path, t.build_id);
}

Result<LocalTarget> read_target(Reader& reader) {
  LocalTarget t;
  KOVRA_TRY(kovra::json::read_record(reader, target_layout, t.game, t.platform, t.name, t.path, t.build_id));
  return t;
}

Result<DesktopPrefs> read_prefs(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\n\r");
  // Only the first non-blank byte decides; text that is empty or blank goes to the object reader.
  const bool array = first != std::string_view::npos && text[first] == '[';
  return kovra::json::read_all<DesktopPrefs>(text, [&](Reader& reader) -> Result<DesktopPrefs> {
    DesktopPrefs prefs;
    if (array) {
      KOVRA_TRY(read_prefs_array(reader, prefs));
    } else {
      KOVRA_TRY(reader.record(prefs_shape, [&](std::size_t index) { return read_prefs_field(reader, index, prefs); }));
    }
    return prefs;
  });
}

std::string write_prefs(const DesktopPrefs& prefs) {
  Writer w(kovra::json::Style::pretty);
  w.begin_object();
  w.key("game").string(prefs.game);
  w.key("targets").begin_array();
  for (const auto& target : prefs.targets) write_target(w, target);
  w.end_array();
  w.end_object();
  return w.take();
}

Result<fs::Path> prefs_path(const kovra::config::Options& files) {
  auto signin = kovra::config::path(files);
  if (!signin || !signin->has_parent_path())
    return std::unexpected(kovra::Error::general("no home directory available for desktop settings"));
  return signin->parent_path() / "desktop.json";
}

DesktopPrefs load_prefs(const kovra::config::Options& files) {
  auto path = prefs_path(files);
  if (!path) return {};
  auto bytes = file_system(files).read_file(*path);
  if (!bytes) return {};
  auto prefs = read_prefs(kovra::as_text(*bytes));
  if (!prefs) return {};
  return std::move(*prefs);
}

Status save_prefs(const Session& session, const kovra::config::Options& files) {
  auto path = prefs_path(files);
  if (!path) return std::unexpected(std::move(path).error());
  if (!path->has_parent_path()) return std::unexpected(kovra::Error::general("invalid settings path"));
  fs::FileSystem& fs = file_system(files);
  KOVRA_TRY(fs.create_dirs(path->parent_path()));

  // Only the session's game and targets are written; nothing else of the session reaches the file.
  const std::string text = write_prefs({session.game, session.targets});
  return fs::replace_file(fs, *path, kovra::as_bytes(text), 0666);
}

}  // namespace kovra_desktop
