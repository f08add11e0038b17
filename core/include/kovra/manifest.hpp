// The manifest: a build's file list in a compact, deterministic binary form.
// The build id is the ChunkHash of exactly these bytes.
//
//   "kom1", u32 file count, then per file: u16 path length, path bytes
//   (UTF-8), u32 chunk count, then per chunk 16 hash bytes and a u32 length.
//   Every integer little-endian; nothing padded.
//
// Threads: Manifest, FileEntry and ChunkRef are plain values; the functions
// keep no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/bytes.hpp"
#include "kovra/chunker.hpp"
#include "kovra/error.hpp"

namespace kovra::manifest {

using chunker::ChunkHash;

struct ChunkRef {
  ChunkHash hash;
  std::uint32_t len = 0;
  bool operator==(const ChunkRef&) const = default;
};

struct FileEntry {
  std::string path;  // relative, '/'-separated, UTF-8
  std::vector<ChunkRef> chunks;
  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::vector<FileEntry> files;

  Bytes to_bytes() const;
  // Errors (general kind): "truncated manifest", "not a kovra manifest",
  // "manifest path is not UTF-8", "unsafe path in manifest: {}",
  // "trailing bytes in manifest".
  static Result<Manifest> from_bytes(std::span<const std::uint8_t> bytes);

  bool operator==(const Manifest&) const = default;
};

// True when a checkout could not safely join `path` below its folder: empty,
// holding '\\', ':' or a NUL byte, starting with '/', or with an empty, "."
// or ".." component.
bool is_unsafe_path(std::string_view path);

// A file's size: the sum of its chunk lengths.
std::uint64_t file_size(const FileEntry& entry);

// A build's size: the sum of all chunk lengths of all its files, a chunk
// used twice counted twice.
std::uint64_t build_size(const Manifest& manifest);

}  // namespace kovra::manifest
