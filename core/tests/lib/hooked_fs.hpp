// A file system that forwards to the real one but lets a test fail chosen
// calls. The hook runs on whichever thread makes the call.
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kovra/fs.hpp"

namespace kovra::testing {

enum class FsCall { stat, lstat, list_dir, create_dirs, open_read, open_write, rename, set_mode, remove_file, remove_all, read, append };

class HookedFs final : public fs::FileSystem {
 public:
  // Answers an error to fail the call, or nothing to let it through.
  using Hook = std::function<std::optional<Error>(FsCall, const fs::Path&)>;

  explicit HookedFs(Hook hook = {}) : hook_(std::move(hook)) {}
  void set_hook(Hook hook) { hook_ = std::move(hook); }

  Result<fs::FileInfo> stat(const fs::Path& p) override {
    if (auto e = check(FsCall::stat, p)) return fail(*e);
    return base().stat(p);
  }
  Result<fs::FileInfo> lstat(const fs::Path& p) override {
    if (auto e = check(FsCall::lstat, p)) return fail(*e);
    return base().lstat(p);
  }
  Result<std::vector<fs::DirEntry>> list_dir(const fs::Path& p) override {
    if (auto e = check(FsCall::list_dir, p)) return fail(*e);
    return base().list_dir(p);
  }
  Status create_dirs(const fs::Path& p) override {
    if (auto e = check(FsCall::create_dirs, p)) return fail(*e);
    return base().create_dirs(p);
  }
  Result<std::unique_ptr<fs::ReadableFile>> open_read(const fs::Path& p) override {
    if (auto e = check(FsCall::open_read, p)) return fail(*e);
    auto file = base().open_read(p);
    if (!file) return file;
    return std::make_unique<Readable>(*this, p, std::move(*file));
  }
  Result<std::unique_ptr<fs::WritableFile>> open_write(const fs::Path& p, unsigned mode) override {
    if (auto e = check(FsCall::open_write, p)) return fail(*e);
    auto file = base().open_write(p, mode);
    if (!file) return file;
    return std::make_unique<Writable>(*this, p, std::move(*file));
  }
  Status rename(const fs::Path& from, const fs::Path& to) override {
    if (auto e = check(FsCall::rename, to)) return fail(*e);
    return base().rename(from, to);
  }
  Status set_mode(const fs::Path& p, unsigned mode) override {
    if (auto e = check(FsCall::set_mode, p)) return fail(*e);
    return base().set_mode(p, mode);
  }
  Status remove_file(const fs::Path& p) override {
    if (auto e = check(FsCall::remove_file, p)) return fail(*e);
    return base().remove_file(p);
  }
  Status remove_all(const fs::Path& p) override {
    if (auto e = check(FsCall::remove_all, p)) return fail(*e);
    return base().remove_all(p);
  }

 private:
  class Readable final : public fs::ReadableFile {
   public:
    Readable(HookedFs& owner, fs::Path path, std::unique_ptr<fs::ReadableFile> inner)
        : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
    Result<std::size_t> read(std::span<std::uint8_t> into) override {
      if (auto e = owner_.check(FsCall::read, path_)) return fail(*e);
      return inner_->read(into);
    }

   private:
    HookedFs& owner_;
    fs::Path path_;
    std::unique_ptr<fs::ReadableFile> inner_;
  };

  class Writable final : public fs::WritableFile {
   public:
    Writable(HookedFs& owner, fs::Path path, std::unique_ptr<fs::WritableFile> inner)
        : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
    Status append(std::span<const std::uint8_t> bytes) override {
      if (auto e = owner_.check(FsCall::append, path_)) return fail(*e);
      return inner_->append(bytes);
    }
    Status close() override { return inner_->close(); }

   private:
    HookedFs& owner_;
    fs::Path path_;
    std::unique_ptr<fs::WritableFile> inner_;
  };

  static fs::FileSystem& base() { return fs::real(); }
  std::optional<Error> check(FsCall op, const fs::Path& p) {
    if (!hook_) return std::nullopt;
    return hook_(op, p);
  }

  Hook hook_;
};

// Whether `path` has a component equal to `name`.
inline bool has_component(const fs::Path& path, const fs::Path& name) {
  for (const fs::Path& part : path)
    if (part == name) return true;
  return false;
}

}  // namespace kovra::testing
