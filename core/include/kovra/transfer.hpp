// Moving one build between the local store and the build server: planning
// what a pull or push would move, and moving it.
//
// Every function works from the build's manifest: the distinct chunks it
// references are what a transfer is about, each counted and moved once.
// pull and push move the chunks on a pool of their own of exactly 8
// threads, over 8 connections of their own (opened while the manifest or
// the /have answer comes), retrying transient failures of a chunk request,
// and report progress as one phase of the caller's Progress record. The
// caller's Remote carries the manifest and /have.
//
// Threads: the functions may run on any thread; the Remote and LocalStore
// they take are shared as their headers say, the Progress as its header says.
#pragma once

#include <cstdint>
#include <string>

#include "kovra/api.hpp"
#include "kovra/chunker.hpp"
#include "kovra/error.hpp"
#include "kovra/progress.hpp"
#include "kovra/remote.hpp"
#include "kovra/store.hpp"

namespace kovra::remote {

// What a pull or push of one build would move.
struct TransferPlan {
  std::uint64_t total_chunks = 0;    // distinct chunks of the manifest
  std::uint64_t missing_chunks = 0;  // of those, the ones the receiving side lacks
  std::uint64_t total_bytes = 0;     // sum of the distinct chunks' lengths
  std::uint64_t missing_bytes = 0;   // sum of the missing ones' lengths

  // Compact JSON, the four keys in field order.
  std::string serialize() const;
  bool operator==(const TransferPlan&) const = default;
};

// What a pull or push moved.
struct TransferResult {
  std::uint64_t chunks = 0;  // the chunks that were missing
  std::uint64_t bytes = 0;   // bytes received or sent for them
  bool operator==(const TransferResult&) const = default;
};

// The manifest comes from the store, or else from the server (checked
// against `id`, then stored). Chunks are looked up in the store one by one.
Result<TransferPlan> plan_pull(const store::LocalStore& store, const Remote& remote, const ChunkHash& id);

// The manifest must be in the store; one /have request with every distinct
// hash tells what the server lacks ("malformed /have response" when the
// reply names a hash that was not asked about).
Result<TransferPlan> plan_push(const store::LocalStore& store, const Remote& remote, const ChunkHash& id);

// Brings the manifest (as plan_pull) and every chunk the store lacks into
// the store. Chunks stored before a failure stay, so a repeated pull goes on
// where this one stopped. Cancelled: "fetch cancelled".
Result<TransferResult> pull(const store::LocalStore& store, const Remote& remote, const ChunkHash& id,
                            Progress& progress);

// Uploads every chunk the server lacks, then the manifest with `meta`. After
// a failure the manifest is not sent. Cancelled: "operation cancelled".
Result<TransferResult> push(const store::LocalStore& store, const Remote& remote, const ChunkHash& id,
                            const api::BuildMeta& meta, Progress& progress);

}  // namespace kovra::remote
