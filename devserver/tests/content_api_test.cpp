// Chunks, manifests and the presence query: everything that arrives is
// checked against its name before it is kept.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "kovra/api.hpp"

namespace kovra::devserver::testing {
namespace {

// Builds a `/have` body: each hash's raw bytes back to back, with no separator or count, in the
// order given.
std::string hashes_body(const std::vector<ChunkHash>& hashes) {
  std::string body;
  for (const auto& hash : hashes) body.append(reinterpret_cast<const char*>(hash.bytes.data()), hash.bytes.size());
  return body;
}

class ContentApiTest : public ServerTest {
 protected:
  void SetUp() override { start(); }

  // Posts the hashes to `/have` and splits the answer into 16-byte hashes. A failed request is
  // recorded as a test failure, and the helper then returns an empty list. Any trailing bytes past
  // a whole multiple of 16 are dropped by the division.
  std::vector<ChunkHash> missing(const std::vector<ChunkHash>& hashes) {
    auto res = post("/have", hashes_body(hashes));
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body.size() % 16, 0u);
    std::vector<ChunkHash> answer(res->body.size() / 16);
    for (std::size_t i = 0; i < answer.size(); ++i) std::memcpy(answer[i].bytes.data(), res->body.data() + 16 * i, 16);
    return answer;
  }
};

TEST_F(ContentApiTest, ChunksRoundTripByteForByte) {
  // Sizes are an empty chunk, a single byte and 3 << 20 plus 17 = 3'145'745 bytes, which covers
  // both edge cases and a body of several megabytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3 << 20} + 17}) {
    Bytes chunk = kovra::testing::random_bytes(size, size);
    auto hash = ChunkHash::of(chunk);
    auto stored = put("/chunks/" + hash.fmt(), as_string(chunk));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;
    // Uploading a chunk that is already stored is answered 200 again, not refused as a duplicate.
    auto again = put("/chunks/" + hash.fmt(), as_string(chunk));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    auto res = get("/chunks/" + hash.fmt());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->body, as_string(chunk)) << size;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  }
}

TEST_F(ContentApiTest, ChunkNamesAreAcceptedInEitherCase) {
  Bytes chunk = kovra::testing::random_bytes(100, 1);
  auto hash = ChunkHash::of(chunk);
  std::string upper = hash.fmt();
  // The cast to unsigned char keeps `std::toupper` within its defined input range for every `char`
  // value.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto stored = put("/chunks/" + upper, as_string(chunk));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200) << stored->body;
  // The chunk was stored under the upper-case name but is fetched by the lower-case one, so both
  // spellings must name the same chunk.
  auto res = get("/chunks/" + hash.fmt());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ContentApiTest, RefusesChunksThatAreNotWhatTheyAreNamed) {
  Bytes chunk = kovra::testing::random_bytes(5000, 2);
  auto hash = ChunkHash::of(chunk);
  Bytes altered = chunk;
  // Flips the lowest bit of the last byte; the name still belongs to the unaltered chunk.
  altered[4999] ^= 1;
  struct Case {
    std::string what;
    std::string path;
    std::string body;
    int status;
    std::string text_start;
  };
  // Error bodies are matched by prefix only, so any text after `text_start` is free to change.
  const std::vector<Case> cases{
      {"one byte changed", "/chunks/" + hash.fmt(), as_string(altered), 400,
       "chunk " + hash.fmt() + " does not match its content"},
      {"empty body", "/chunks/" + hash.fmt(), "", 400, "chunk " + hash.fmt() + " does not match its content"},
      {"short name", "/chunks/abc", as_string(chunk), 400, "invalid chunk hash \"abc\": expected 32 hex chars, got 3"},
      {"not hex", "/chunks/" + std::string(32, 'z'), as_string(chunk), 400, "invalid chunk hash"},
  };
  for (const auto& c : cases) {
    auto res = put(c.path, c.body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_TRUE(res->body.starts_with(c.text_start)) << c.what << ": " << res->body;
  }
  // None of the refused uploads stored anything: the chunk is unknown to GET and listed as absent
  // by `/have`.
  auto res = get("/chunks/" + hash.fmt());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "unknown chunk " + hash.fmt() + "\n");
  EXPECT_EQ(missing({hash}), std::vector<ChunkHash>{hash});
}

TEST_F(ContentApiTest, HaveAnswersTheAbsentHashesOnceInRequestOrder) {
  auto build = make_build(1);
  std::vector<ChunkHash> hashes;
  for (const auto& chunk : build.chunks) hashes.push_back(ChunkHash::of(chunk));
  // Only chunks 1 and 3 of the build are stored; 0 and 2 stay absent.
  ASSERT_EQ(put("/chunks/" + hashes[1].fmt(), as_string(build.chunks[1]))->status, 200);
  ASSERT_EQ(put("/chunks/" + hashes[3].fmt(), as_string(build.chunks[3]))->status, 200);

  struct Case {
    std::vector<ChunkHash> asked;
    std::vector<ChunkHash> absent;
  };
  // The cases cover an empty request, all present, an absent set kept in request order, and a
  // duplicate. In the last one, {0, 2, 0, 1} answers {0, 2}: hash 0 is reported once and 1 is
  // present.
  const std::vector<Case> cases{
      {{}, {}},
      {{hashes[1], hashes[3]}, {}},
      {{hashes[2], hashes[1], hashes[0], hashes[3]}, {hashes[2], hashes[0]}},
      {{hashes[0], hashes[2], hashes[0], hashes[1]}, {hashes[0], hashes[2]}},
  };
  for (const auto& c : cases) EXPECT_EQ(missing(c.asked), c.absent);
}

TEST_F(ContentApiTest, HaveRefusesBodiesThatAreNotWholeHashes) {
  // No size is a multiple of 16. An empty body is a valid request, as the empty case above shows.
  for (std::size_t size : {1u, 15u, 17u, 33u}) {
    auto res = post("/have", std::string(size, 'x'));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << size;
    EXPECT_EQ(res->body, fmt::format("the body of {} bytes is not a whole number of 16-byte hashes\n", size));
  }
}

TEST_F(ContentApiTest, HaveTakesAHundredThousandHashesInOneRequest) {
  std::vector<ChunkHash> hashes;
  // Each hash holds its counter in its first 8 bytes and zeros after, so all 100'000 are distinct.
  // None is uploaded, so every one must come back as absent in a body of 1'600'000 bytes.
  for (std::uint64_t i = 0; i < 100'000; ++i) {
    ChunkHash hash;
    std::memcpy(hash.bytes.data(), &i, sizeof i);
    hashes.push_back(hash);
  }
  auto absent = missing(hashes);
  EXPECT_EQ(absent.size(), hashes.size());
  EXPECT_EQ(absent.front(), hashes.front());
  EXPECT_EQ(absent.back(), hashes.back());
}

TEST_F(ContentApiTest, RawBodiesAreTakenWhateverTheirContentType) {
  // Bodies well past the library's limit for form bodies, full of '&' and '='.
  Bytes chunk(20000, '&');
  // Even positions become '=' and odd ones stay '&', giving a 20'000-byte body made only of form
  // separators.
  for (std::size_t i = 0; i < chunk.size(); i += 2) chunk[i] = '=';
  auto hash = ChunkHash::of(chunk);
  std::vector<ChunkHash> asked(1000);
  // Hash i is filled with i % 250, so the 1000 requested hashes hold only 250 distinct values.
  for (std::size_t i = 0; i < asked.size(); ++i) asked[i].bytes.fill(static_cast<std::uint8_t>(i % 250));
  asked.push_back(hash);
  for (const char* type : {"application/x-www-form-urlencoded", "text/plain"}) {
    // Both requests are sent with a content type that could be parsed as form data; the server
    // must still take the body as raw bytes.
    auto stored = put("/chunks/" + hash.fmt(), as_string(chunk), kAliceToken, type);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200) << type << ": " << stored->body;
    auto have = post("/have", hashes_body(asked), kAliceToken, type);
    ASSERT_TRUE(have);
    EXPECT_EQ(have->status, 200) << type << ": " << have->body;
    // The 250 distinct filled hashes are all absent, each reported once, while the stored chunk is
    // not listed: 250 × 16 = 4'000 bytes.
    EXPECT_EQ(have->body.size(), 250u * 16) << type;
  }
}

TEST_F(ContentApiTest, ManifestsRoundTripAfterUpload) {
  auto build = make_build(1);
  // `push` is the fixture's upload of the build's chunks and its manifest under the given query.
  push(build, "game=G&platform=win");
  auto res = get("/manifests/" + build.id.fmt());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The manifest is served exactly as uploaded, byte for byte, and it also decodes back to the
  // same value.
  EXPECT_EQ(res->body, as_string(build.bytes));
  auto decoded = manifest::Manifest::from_bytes(as_bytes(res->body));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, build.manifest);

  // A build that was never pushed answers 404.
  auto absent = get("/manifests/" + make_build(2).id.fmt());
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, 404);
}

TEST_F(ContentApiTest, RefusesManifestsThatDoNotCheckOut) {
  auto build = make_build(1);
  // All of build 1's chunks are stored first, so each case below fails only on the flaw it names.
  for (const auto& chunk : build.chunks)
    ASSERT_EQ(put("/chunks/" + ChunkHash::of(chunk).fmt(), as_string(chunk))->status, 200);
  Bytes trailing = build.bytes;
  // The extra byte is appended after a valid manifest. Naming it by its own hash gets it past the
  // content check, so the refusal comes from the parser.
  trailing.push_back(0);
  // A manifest with one file whose path climbs out of the build's folder.
  Bytes unsafe_bytes = manifest::Manifest{{{"../escape", {}}}}.to_bytes();
  auto lacking = make_build(2);  // its chunks were never uploaded
  manifest::Manifest misstated = build.manifest;
  // Adds one to the first chunk length of file 1. The expected message shows that this chunk holds
  // 1010 bytes, so the manifest claims 1011.
  misstated.files[1].chunks[0].len += 1;
  Bytes misstated_bytes = misstated.to_bytes();
  const std::string id = build.id.fmt();
  struct Case {
    std::string what;
    std::string path;
    Bytes body;
    int status;
    std::string text_start;
  };
  // Cases that must reach a later check are named by the hash of their own bytes. The "another id"
  // case sends build 1's bytes under build 3's id and so is refused on content.
  const std::vector<Case> cases{
      {"content of another id", "/manifests/" + make_build(3).id.fmt() + "?game=G&platform=win", build.bytes, 400,
       "manifest " + make_build(3).id.fmt() + " does not match its content"},
      {"trailing byte, named by its hash", "/manifests/" + ChunkHash::of(trailing).fmt() + "?game=G&platform=win",
       trailing, 400, "trailing bytes in manifest"},
      {"unsafe path", "/manifests/" + ChunkHash::of(unsafe_bytes).fmt() + "?game=G&platform=win", unsafe_bytes, 400,
       "unsafe path in manifest: \"../escape\""},
      {"chunks the server lacks", "/manifests/" + lacking.id.fmt() + "?game=G&platform=win", lacking.bytes, 400,
       "manifest " + lacking.id.fmt() + " references 4 chunks the server lacks, first "},
      {"a chunk length other than the stored chunk's",
       "/manifests/" + ChunkHash::of(misstated_bytes).fmt() + "?game=G&platform=win", misstated_bytes, 400,
       "manifest " + ChunkHash::of(misstated_bytes).fmt() + " gives chunk " + misstated.files[1].chunks[0].hash.fmt() +
           " of \"" + misstated.files[1].path + "\" a length of 1011 bytes; the chunk has 1010"},
      {"game not UTF-8", "/manifests/" + id + "?game=%C3%28&platform=win", build.bytes, 400,
       "query parameter \"game\" is not valid UTF-8"},
      {"version not UTF-8", "/manifests/" + id + "?game=G&platform=win&version=%FF", build.bytes, 400,
       "query parameter \"version\" is not valid UTF-8"},
      {"no platform", "/manifests/" + id + "?game=G", build.bytes, 400, "game and platform are required"},
      {"empty game", "/manifests/" + id + "?game=&platform=win", build.bytes, 400, "game and platform are required"},
      {"bad id", "/manifests/xyz?game=G&platform=win", build.bytes, 400, "invalid build id \"xyz\""},
  };
  for (const auto& c : cases) {
    auto res = put(c.path, as_string(c.body));
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_TRUE(res->body.starts_with(c.text_start)) << c.what << ": " << res->body;
  }
  // No refused manifest left a build record, an event or a stored manifest behind.
  auto builds = get("/builds");
  ASSERT_TRUE(builds);
  EXPECT_EQ(builds->body, "[]");
  auto events = get("/events?limit=5");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->body, "[]");
  auto stored = get("/manifests/" + lacking.id.fmt());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 404);
}

TEST_F(ContentApiTest, RepeatedUploadKeepsTheRecordAndItsFlags) {
  auto build = make_build(1);
  push(build, "game=G&platform=win&version=1&rev=r1&config=shipping");
  // `broken` is sent as null beside the other fields, while `pinned` and `note` are set.
  ASSERT_EQ(patch("/builds/" + build.id.fmt(), R"({"broken":null,"pinned":true,"note":"keep"})")->status, 200);
  // The same upload again, by anyone, is answered with the record as it stands.
  push(build, "game=G&platform=win&version=1&rev=r1&config=shipping", kBobToken);

  // The repeat by bob changed nothing: alice stays the uploader, both flags stay set, and there is
  // still only one event.
  auto list = api::read_build_list(get("/builds")->body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].version, "1");
  EXPECT_EQ((*list)[0].uploaded_by, "alice");
  EXPECT_TRUE((*list)[0].pinned);
  EXPECT_EQ((*list)[0].note, "keep");
  auto events = api::read_event_list(get("/events?limit=10")->body);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);
}

TEST_F(ContentApiTest, ABuildPublishedAgainWithOtherMetadataIsRefusedWithWhatTheServerHolds) {
  auto build = make_build(1);
  push(build, "game=G&platform=win&version=1&rev=r1&config=shipping");
  auto unversioned = make_build(2);
  push(unversioned, "game=G&platform=win");
  // A conflict answers 409 and describes what the server already holds for that build, whatever
  // metadata the request sent.
  const std::string held = "build " + build.id.fmt() + " is already published for win as 1\n";
  struct Case {
    std::string what, id, query, body;
  };
  const Case cases[] = {
      {"another version", build.id.fmt(), "game=G&platform=win&version=2&rev=r1&config=shipping", held},
      {"no version", build.id.fmt(), "game=G&platform=win&rev=r1&config=shipping", held},
      {"another revision", build.id.fmt(), "game=G&platform=win&version=1&rev=r2&config=shipping", held},
      {"another config", build.id.fmt(), "game=G&platform=win&version=1&rev=r1&config=debug", held},
      {"a version where it had none", unversioned.id.fmt(), "game=G&platform=win&version=3",
       "build " + unversioned.id.fmt() + " is already published for win as a build without a version\n"},
      {"another game", build.id.fmt(), "game=H&platform=linux&version=1",
       "build " + build.id.fmt() + " is already recorded as a build of G for win\n"},
  };
  for (const auto& c : cases) {
    // Each case resends the bytes of the build its id names, so only the metadata differs.
    const auto& bytes = c.id == build.id.fmt() ? build.bytes : unversioned.bytes;
    auto res = put("/manifests/" + c.id + "?" + c.query, as_string(bytes));
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 409) << c.what;
    EXPECT_EQ(res->body, c.body) << c.what;
  }
  auto list = api::read_build_list(get("/builds")->body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Refused republishes add neither a record nor an event: still two of each.
  EXPECT_EQ(api::read_event_list(get("/events?limit=10")->body)->size(), 2u);
}

TEST_F(ContentApiTest, TheSameBuildOnAnotherPlatformIsRecordedBesideTheFirst) {
  auto build = make_build(1);
  push(build, "game=G&platform=win&version=1");
  // The same id on another platform is a new record, not a conflict over its version.
  push(build, "game=G&platform=linux&version=7");
  // Each platform's record answers a repeat of its own upload.
  push(build, "game=G&platform=linux&version=7");

  auto list = api::read_build_list(get("/builds?game=G")->body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  std::vector<std::pair<std::string, std::optional<std::string>>> records;
  for (const auto& b : *list) {
    EXPECT_EQ(b.id, build.id.fmt());
    records.emplace_back(b.platform, b.version);
  }
  // The list order is not asserted, so the pairs are sorted before comparing.
  std::ranges::sort(records);
  EXPECT_EQ(records, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"linux", "7"}, {"win", "1"}}));
  auto linux_only = api::read_build_list(get("/builds?platform=linux")->body);
  ASSERT_TRUE(linux_only);
  ASSERT_EQ(linux_only->size(), 1u);
  EXPECT_EQ((*linux_only)[0].version, "7");
  auto events = api::read_event_list(get("/events?limit=10")->body);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  // Only two events: the repeated linux push added none. The newest event is the linux push,
  // naming its platform and version.
  EXPECT_EQ((*events)[0].detail, "pushed " + build.id.fmt() + " for linux (version 7)");
}

}  // namespace
}  // namespace kovra::devserver::testing
