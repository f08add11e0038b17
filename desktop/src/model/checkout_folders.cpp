/*
 * Turns a build root, game, platform and stream name or pinned id into a PlaceBelowRoot whose
 * names path_segment has made safe. It also splits recorded checkout paths back into such places:
 * place_below_root splits the text at the root, and recorded_place falls back to a path's parent
 * and last name. same_path compares normalized components, while upsert_target matches paths byte
 * for byte.
 */
#include "model/checkout_folders.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "kovra/checkout.hpp"
#include "kovra/chunker.hpp"
#include "kovra/text.hpp"

namespace kovra_desktop {

using kovra::Result;
namespace fs = kovra::fs;

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool keeps(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Whether a stream's folder name would land on a folder that belongs to
// something else below the same platform folder.
bool collides(std::string_view segment) { return segment == kPinnedFolder || segment.ends_with(kovra::kStagingSuffix); }

// Components of a path for comparing places: the root, if any, then every
// component other than empty ones and "." after the first.
std::pair<bool, std::vector<std::string_view>> components(std::string_view path) {
  bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  bool first = true;
  while (!path.empty()) {
    std::size_t cut = path.find('/');
    std::string_view part = path.substr(0, cut);
    // For example, "a//./b/" gives a and b, and "/./a" gives a, but "./a" keeps its leading ".",
    // so it differs from "a".
    if (!part.empty() && (part != "." || (first && !absolute))) parts.push_back(part);
    if (!part.empty() || cut != 0) first = false;
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return {absolute, std::move(parts)};
}

}  // namespace

std::string path_segment(std::string_view text) {
  text = kovra::trim_unicode(text);
  std::string replaced;
  replaced.reserve(text.size());
  while (!text.empty()) {
    // An ill-formed byte stands alone, so each becomes one '_'.
    std::size_t len = std::max<std::size_t>(kovra::decode_utf8(text).length, 1);
    // A character of two or more bytes becomes one '_'; "é" gives "_", which the trimming below
    // empties to "unnamed".
    replaced.push_back(len == 1 && keeps(text.front()) ? text.front() : '_');
    text.remove_prefix(len);
  }
  std::string_view kept = trim_char(trim_char(replaced, '.'), '_');
  // "." and ".." can survive the trims: "_.._" keeps its dots in the first trim and loses only its
  // underscores in the second.
  if (kept.empty() || kept == "." || kept == "..") return std::string("unnamed");
  return std::string(kept);
}

std::string canonical_name(std::string_view name) {
  // A name whose id does not parse is kept as typed.
  if (!name.starts_with(kPinnedPrefix)) return std::string(name);
  auto id = kovra::chunker::ChunkHash::from_str(name.substr(kPinnedPrefix.size()));
  if (!id) return std::string(name);
  return std::string(kPinnedPrefix) + id->fmt();
}

Result<PlaceBelowRoot> checkout_place_at(std::string_view build_root, std::string_view game, std::string_view platform,
                                         std::string_view name) {
  std::string_view root = kovra::trim_unicode(build_root);
  if (root.empty()) return kovra::fail_general("choose a build root first");
  PlaceBelowRoot place{fs::Path(std::string(root)), {path_segment(game), path_segment(platform)}};
  if (name.starts_with(kPinnedPrefix)) {
    std::string_view id = name.substr(kPinnedPrefix.size());
    // Takes at most 8 bytes of the id, backing off while the byte at the cut is a continuation
    // byte so a character is not split; "1234abcdef" gives "1234abcd", and an empty id gives
    // "unnamed".
    std::size_t end = std::min<std::size_t>(id.size(), 8);
    while (end > 0 && end < id.size() && is_continuation(id[end])) --end;
    place.names.emplace_back(kPinnedFolder);
    place.names.push_back(path_segment(id.substr(0, end)));
    return place;
  }
  std::string segment = path_segment(name);
  // "builds" becomes "builds_"; path_segment never returns a trailing '_', so no stream name lands
  // on that folder.
  if (collides(segment)) segment.push_back('_');
  place.names.push_back(std::move(segment));
  return place;
}

Result<fs::Path> checkout_path_at(std::string_view build_root, std::string_view game, std::string_view platform,
                                  std::string_view name) {
  auto place = checkout_place_at(build_root, game, platform, name);
  if (!place) return kovra::fail(std::move(place).error());
  return place->path();
}

void upsert_target(std::vector<LocalTarget>& targets, LocalTarget target) {
  // Compares paths exactly, so two spellings of one place (see same_path) stay separate records.
  auto found = std::ranges::find(targets, target.path, &LocalTarget::path);
  if (found == targets.end()) targets.push_back(std::move(target));
  else *found = std::move(target);
}

std::string path_text(const fs::Path& path) { return kovra::utf8_lossy(path.native()); }

// Equal text skips the splitting.
bool same_path(std::string_view a, std::string_view b) { return a == b || components(a) == components(b); }

fs::Path PlaceBelowRoot::path() const {
  fs::Path path = root;
  for (const std::string& name : names) path /= fs::Path(name);
  return path;
}

std::optional<PlaceBelowRoot> place_below_root(std::string_view build_root, std::string_view path) {
  std::string_view root = kovra::trim_unicode(build_root);
  if (root.empty() || !path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  // Without a trailing '/' on the root, the next byte must be '/', so root "/b" does not match
  // "/b2/x".
  if (!root.ends_with('/')) {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  PlaceBelowRoot place{fs::Path(std::string(root)), {}};
  for (;;) {
    std::size_t slash = rest.find('/');
    // Empty names from doubled or trailing slashes are kept here and left to plain_names to judge.
    place.names.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!kovra::plain_names(place.names)) return std::nullopt;
  return place;
}

std::optional<PlaceBelowRoot> recorded_place(std::string_view build_root, std::string_view path) {
  if (auto below = place_below_root(build_root, path)) return below;
  for (std::string_view rest = path;;) {
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    // The whole path is checked, so the fallback never builds a place from a path holding such a
    // component.
    if (name == "." || name == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  // "/a/b/c" gives "/a/b" and "c", "/c" gives "/" and "c", and a bare "c" gives "."; a trailing
  // slash left an empty name, refused above.
  std::string_view parent = slash == std::string_view::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return PlaceBelowRoot{fs::Path(std::string(parent)), {std::string(name)}};
}

}  // namespace kovra_desktop
