/*
 * Decides per chunk request which fault applies, checking the named chunk, then the reset budget,
 * then the status budget.
 */
#include "faults.hpp"

namespace kovra::devserver {

ChunkFault Faults::next_chunk_request(const ChunkHash& hash) {
  if (plan_.status_of_chunk.contains(hash)) return ChunkFault::status;
  if (plan_.reset_chunks > 0 && resets_.fetch_add(1) < plan_.reset_chunks) return ChunkFault::reset;
  if (plan_.chunk_status == 0) return ChunkFault::none;
  // With no count, every request past the resets gets the status.
  if (!plan_.chunk_status_count) return ChunkFault::status;
  if (statuses_.fetch_add(1) < *plan_.chunk_status_count) return ChunkFault::status;
  return ChunkFault::none;
}

int Faults::status_for(const ChunkHash& hash) const {
  auto named = plan_.status_of_chunk.find(hash);
  return named != plan_.status_of_chunk.end() ? named->second : plan_.chunk_status;
}

}  // namespace kovra::devserver
