// A demo data set for trying the application: one game with two platforms,
// a few builds that share most of their chunks, streams with history,
// flags and events. The builds are real: their chunks and manifests are
// stored, so they can be fetched.
//
// Threads: seed_demo may run on any thread (the catalog and the content
// store lock for themselves); the server calls it once, before it listens.
#pragma once

#include <cstdint>

#include "catalog.hpp"
#include "content.hpp"
#include "kovra/error.hpp"

namespace kovra::devserver {

// Seeds the data set when the catalog holds no builds; times lie in the
// days before `now`. Seeding twice leaves the first data set as it was.
Status seed_demo(ContentStore& content, Catalog& catalog, std::int64_t now);

}  // namespace kovra::devserver
