// Checkout folders below the build root: where each checkout lies and how a
// text becomes one safe folder name. Opening, measuring and removing a
// recorded checkout without ever following a link out of it is the core's
// (kovra/checkout_folder.hpp).
//
// Layout:
//   root/game/platform/stream              a stream's checkout
//   root/game/platform/builds/1234abcd     a pinned copy, by the id's first 8 bytes
// A stream whose folder name would be "builds" (the pinned copies' folder)
// or would end in ".kovra-staging" (another checkout's staging folder) gets
// that name with "_" added; no other name can end in "_", so the folder is
// its own.
//
// Threads: the functions may run on any thread; PlaceBelowRoot is a plain
// value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/error.hpp"
#include "kovra/fs.hpp"
#include "model/state.hpp"

namespace kovra_desktop {

inline constexpr std::string_view kPinnedFolder = "builds";
inline constexpr std::string_view kPinnedPrefix = "build:";

// One safe folder name: trimmed; every character other than an ASCII letter
// or digit, '-', '.' or '_' replaced by one '_'; '.' and then '_' trimmed
// from both ends; "unnamed" when nothing is left, or when "." or ".." is,
// which would name the folder itself or the one above.
std::string path_segment(std::string_view text);

// `name` with the id of a pinned copy ("build:" and a build id of either
// case) in its lower-case form, so that one build has one folder and one
// record however its id was typed. Every other name comes back unchanged.
std::string canonical_name(std::string_view name);

// A checkout folder as the build root it lies below and the folder names
// from the root down to it (kovra::plain_names).
struct PlaceBelowRoot {
  kovra::fs::Path root;
  std::vector<std::string> names;

  kovra::fs::Path path() const;
};

// Where the checkout of `name` ("build:" and an id for a pinned copy, else
// a stream name) of `game` and `platform` lies: the trimmed build root and
// the names below it. Fails only for a build root of nothing but white
// space: "choose a build root first".
kovra::Result<PlaceBelowRoot> checkout_place_at(std::string_view build_root, std::string_view game,
                                                std::string_view platform, std::string_view name);
// That place's checkout folder.
kovra::Result<kovra::fs::Path> checkout_path_at(std::string_view build_root, std::string_view game,
                                                std::string_view platform, std::string_view name);

// Records `target`: replaces the first record with the same path (compared
// byte for byte) in its place, else appends it.
void upsert_target(std::vector<LocalTarget>& targets, LocalTarget target);

// A path as the text the page and the preferences file carry (UTF-8, any
// ill-formed sequence replaced by U+FFFD).
std::string path_text(const kovra::fs::Path& path);

// Whether two paths name the same place: byte-equal texts, or the same
// components (repeated separators, a trailing one and "." components after
// the first make no difference).
bool same_path(std::string_view a, std::string_view b);

// `path` split at the trimmed `build_root`: none unless the path is that
// root followed by one name or more, each plain (kovra::plain_names).
// The text is compared, not the places: a checkout path comes from the same
// root text.
std::optional<PlaceBelowRoot> place_below_root(std::string_view build_root, std::string_view path);

// Where a recorded checkout lies, to measure or open it: below the current
// build root as place_below_root splits it, else (a checkout of an earlier
// root) its own folder's name below the folder that holds it. None for a
// path with a "." or ".." component or without a name of its own.
std::optional<PlaceBelowRoot> recorded_place(std::string_view build_root, std::string_view path);

}  // namespace kovra_desktop
