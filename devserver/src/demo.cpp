/*
 * Seeds an empty catalog with a demo data set of real, fetchable builds. For each of three
 * versions and two platforms it generates file contents, chunks them, stores the chunks and a
 * checked manifest, and adds the build to the catalog. The manifest ids it collects are then used
 * to move streams through a fixed history, to describe three streams and to flag two builds. Any
 * failed store or catalog call stops seeding and is returned.
 */
#include "demo.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kovra::devserver {
namespace {

constexpr std::string_view kGame = "Demo Game";
// Times are in seconds, the unit of the `now` given to seed_demo.
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

struct DemoFile {
  std::string path;
  Bytes content;
};

// splitmix64: the same bytes on every machine.
Bytes pseudo_random(std::size_t size, std::uint64_t seed) {
  // Each loop step mixes one 64-bit word and writes up to eight of its bytes, lowest first; for
  // size 10 the second step writes only bytes 8 and 9.
  Bytes out(size);
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
  }
  return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Most content is shared between versions and platforms, so fetching a
// second build moves only a little.
std::vector<DemoFile> build_files(std::size_t platform, std::size_t version) {
  // Every build gets the same 3 MiB world from seed 1, and version 2 only appends a tail, so the
  // first 3 MiB stay unchanged.
  Bytes world = pseudo_random(3 << 20, 1);
  if (version >= 2) {
    Bytes extension = pseudo_random(384 << 10, 2);
    world.insert(world.end(), extension.begin(), extension.end());
  }
  std::string binary = platform == 0 ? "bin/game.exe" : "bin/game";
  // The binary's seed differs per build (linux, version 2: 100 + 10 + 2 = 112), so it and the
  // readme are the only files not shared.
  return {
      {binary, pseudo_random(1200 << 10, 100 + platform * 10 + version)},
      {"data/audio.pak", pseudo_random(2 << 20, 3)},
      {"data/world.pak", std::move(world)},
      {"readme.txt", text_bytes(fmt::format("Demo Game {}.{}.0\n", 1, version))},
  };
}

// The manifest id is the hash of the manifest's bytes, and check_manifest runs before
// put_manifest, so a build is stored and catalogued only once every chunk it names is present with
// its recorded size.
Result<ChunkHash> store_build(ContentStore& content, Catalog& catalog, const api::BuildInfo& info_template,
                              const std::vector<DemoFile>& files) {
  manifest::Manifest manifest;
  chunker::FastCdc chunker;
  for (const auto& file : files) {
    manifest::FileEntry entry{file.path, {}};
    chunker::MemoryReader reader(file.content);
    KOVRA_TRY(chunker.chunk(reader, [&](const chunker::Chunk& chunk) -> Status {
      KOVRA_TRY(content.put_chunk(chunk.hash, chunk.data));
      entry.chunks.push_back({chunk.hash, static_cast<std::uint32_t>(chunk.data.size())});
      return {};
    }));
    manifest.files.push_back(std::move(entry));
  }
  Bytes bytes = manifest.to_bytes();
  ChunkHash id = ChunkHash::of(bytes);
  auto checked = check_manifest(content, id, bytes);
  if (!checked) return fail(checked.error());
  KOVRA_TRY(content.put_manifest(id, bytes));

  // The chunk count adds each file's chunk list, so a chunk that appears twice is counted twice.
  api::BuildInfo info = info_template;
  info.id = id.fmt();
  info.files = manifest.files.size();
  for (const auto& file : manifest.files) info.chunks += file.chunks.size();
  info.size = manifest::build_size(manifest);
  auto added = catalog.add_build(info);
  if (!added) return fail(added.error());
  return id;
}

struct StreamStep {
  std::string_view name;
  std::size_t platform;
  std::size_t version;
  std::string_view who;
};

}  // namespace

Status seed_demo(ContentStore& content, Catalog& catalog, std::int64_t now) {
  auto count = catalog.build_count();
  if (!count) return fail(count.error());
  // A catalog that already holds builds is left untouched, which makes a second call do nothing.
  if (*count > 0) return {};

  constexpr std::array<std::string_view, 2> platforms{"windows", "linux"};
  constexpr std::size_t versions = 3;
  const std::int64_t start = now - 7 * kDay;
  std::array<std::array<std::string, versions>, platforms.size()> ids;
  // For example, platform 1, version 2 gives start + 4 days + 1 hour, three days and an hour
  // before `now`.
  auto time_of = [&](std::size_t platform, std::size_t version) {
    return start + static_cast<std::int64_t>(version) * 2 * kDay + static_cast<std::int64_t>(platform) * kHour;
  };

  for (std::size_t version = 0; version < versions; ++version) {
    for (std::size_t platform = 0; platform < platforms.size(); ++platform) {
      api::BuildInfo info;
      info.game = kGame;
      info.platform = platforms[platform];
      info.version = fmt::format("1.{}.0", version);
      // For example, version 2 gets revision 41200 + 2 * 137 = 41474.
      info.rev = fmt::format("{}", 41200 + version * 137);
      info.config = "shipping";
      info.uploaded_by = "ci";
      info.created_at = time_of(platform, version);
      auto id = store_build(content, catalog, info, build_files(platform, version));
      if (!id) return fail(id.error());
      // ids is indexed [platform][version], the same order used by the stream steps and the flags
      // below.
      ids[platform][version] = id->fmt();
    }
  }

  // In time order; each step comes a few hours after its build.
  const std::array<StreamStep, 8> steps{{
      {"nightly", 0, 0, "ci"},
      {"live", 0, 0, "release"},
      {"nightly", 1, 0, "ci"},
      {"nightly", 0, 1, "ci"},
      {"nightly", 1, 1, "ci"},
      {"qa", 0, 1, "tester"},
      {"live", 1, 1, "release"},
      {"nightly", 0, 2, "ci"},
  }};
  for (const auto& step : steps) {
    // Each move is stamped three hours after the build it points at.
    std::int64_t at = time_of(step.platform, step.version) + 3 * kHour;
    KOVRA_TRY(
        catalog.set_stream(StreamMove{std::string(kGame), std::string(step.name), std::string(platforms[step.platform]),
                                      ids[step.platform][step.version], std::string(step.who), at}));
  }
  // Moves linux nightly to version 2, the last build made.
  KOVRA_TRY(catalog.set_stream(
      StreamMove{std::string(kGame), "nightly", "linux", ids[1][2], "ci", time_of(1, 2) + 3 * kHour}));

  for (auto [name, text] : std::array<std::pair<std::string_view, std::string_view>, 3>{{
           {"nightly", "Latest build from the build farm"},
           {"qa", "Candidate under test"},
           {"live", "What players have"},
       }}) {
    auto described = catalog.describe_stream(kGame, name, text);
    if (!described) return fail(described.error());
  }

  // ids[1][0] is the linux 1.0.0 build and ids[0][0] the windows 1.0.0 build.
  auto flagged = catalog.flag_build(ids[1][0], api::FlagBuild{true, std::nullopt, "crashes at start on some drivers"});
  if (!flagged) return fail(flagged.error());
  flagged = catalog.flag_build(ids[0][0], api::FlagBuild{std::nullopt, true, "launch build"});
  if (!flagged) return fail(flagged.error());
  return {};
}

}  // namespace kovra::devserver
