/*
 * Takes a chunk's bytes piece by piece, hashes all of them and, unless the chunk was already
 * present when the stream was made, writes them to a file under tmp; finish then checks the digest
 * against the expected hash and gives the file the chunk's final name. A file without a name is
 * preferred and linked into place; only on EOPNOTSUPP does the stream fall back to a named
 * temporary that is renamed. A write failure is kept and reported by finish rather than by append.
 * The destructor closes any open file and removes a named temporary that never reached its final
 * name.
 */
#include <fmt/format.h>

#include <cerrno>

#include "entries.hpp"
#include "kovra/store.hpp"

namespace kovra::store {

// present_ is sampled once, here; a chunk that appears later is still written, and finish treats
// the name taken meanwhile as done.
ChunkStream::ChunkStream(const LocalStore& store, const ChunkHash& hash)
    : store_(store), hash_(hash), present_(store.has_chunk(hash)) {}

ChunkStream::~ChunkStream() {
  if (file_) (void)file_->close();
  if (opened_ && !kept_) (void)store_.file_system().remove_file(temporary_);
}

void ChunkStream::append(std::span<const std::uint8_t> bytes) {
  hasher_.update(bytes);
  size_ += bytes.size();
  // Size and hash count every byte before this check, so finish can still compare the digest when
  // the chunk is present or a write already failed; an empty span opens no file.
  if (present_ || error_ || bytes.empty()) return;
  if (!file_) {
    fs::FileSystem& fs = store_.file_system();
    auto unnamed = fs.create_unnamed(store_.root / "tmp", 0666);
    if (unnamed) {
      unnamed_ = unnamed->get();
      file_ = std::move(*unnamed);
    } else if (!unnamed.error().is_os(EOPNOTSUPP)) {
      error_ = std::move(unnamed).error();
      return;
    } else {
      auto opened = detail::open_temporary(store_, fs);
      if (!opened) {
        error_ = std::move(opened).error();
        return;
      }
      temporary_ = std::move(opened->path);
      file_ = std::move(opened->file);
      // opened_ marks a named file in tmp, which the destructor removes unless kept_ is set.
      opened_ = true;
    }
  }
  if (auto appended = file_->append(bytes); !appended) error_ = std::move(appended).error();
}

Result<bool> ChunkStream::finish() {
  const ChunkHash actual = digest();
  if (actual != hash_)
    return fail_general(
        fmt::format("chunk {} does not match its content (which hashes to {})", hash_.fmt(), actual.fmt()));
  // False means this stream placed nothing: the chunk was already there.
  if (present_) return false;
  if (error_) return fail(*error_);
  // No byte arrived: the chunk is empty.
  if (!file_) return store_.put_chunk(hash_, {});

  fs::FileSystem& fs = store_.file_system();
  const Path destination = store_.chunk_path(hash_);
  // unnamed_ is set only when create_unnamed succeeded, so this branch never meets a named
  // temporary.
  if (unnamed_) return link_into_place(destination);
  // Closed before the rename so that a failed close is reported and the file left for the
  // destructor to remove.
  auto closed = file_->close();
  file_.reset();
  if (!closed) return fail(std::move(closed).error());
  KOVRA_TRY(fs.create_dirs(destination.parent_path()));
  auto renamed = fs.rename(temporary_, destination);
  if (!renamed) {
    // Another writer of the same name got there first: its bytes are ours.
    if (!fs.stat(destination)) return fail(std::move(renamed).error());
    (void)fs.remove_file(temporary_);
    kept_ = true;
    return false;
  }
  kept_ = true;
  return true;
}

// Links first and closes afterwards in every case; a link failure outranks a close failure, and
// EEXIST means another writer placed the same chunk.
Result<bool> ChunkStream::link_into_place(const Path& destination) {
  fs::FileSystem& fs = store_.file_system();
  KOVRA_TRY(fs.create_dirs(destination.parent_path()));
  Status linked = unnamed_->link(destination);
  Status closed = file_->close();
  file_.reset();
  unnamed_ = nullptr;
  // Another writer of the same name got there first: its bytes are ours.
  if (!linked && linked.error().is_os(EEXIST)) return false;
  if (!linked) return fail(std::move(linked).error());
  if (!closed) return fail(std::move(closed).error());
  return true;
}

}  // namespace kovra::store
