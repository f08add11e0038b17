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

// Calls through an open folder are reported as the path-based call of the
// same effect, with the full path: a folder's stat as lstat, list as
// list_dir, make_folder as create_dirs, create_file as open_write, write_at
// as append, remove as remove_file (remove_all for a folder), rename with
// its destination.
enum class FsCall { stat, lstat, list_dir, create_dirs, open_read, open_write, rename, remove_file, remove_all, read, append, open_folder };

// Every path-based call asks the hook first and forwards to fs::real() only if the hook answers
// nothing. Files and folders it opens are wrapped, so their later calls also pass through the
// hook, mapped to FsCall as the enum describes. The wrappers hold a reference to this HookedFs, so
// it must outlive every file and folder it returned.
class HookedFs final : public fs::FileSystem {
 public:
  // Answers an error to fail the call, or nothing to let it through.
  using Hook = std::function<std::optional<Error>(FsCall, const fs::Path&)>;

  explicit HookedFs(Hook hook = {}) : hook_(std::move(hook)) {}
  // Replaces the hook for later calls. This includes calls made through files and folders already
  // opened, since they consult the owner's hook at call time.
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
    // A failed open is answered as the real file system gave it, without wrapping.
    if (!file) return file;
    // Wraps with the path, so each later read on this file is offered to the hook as FsCall::read
    // with that path.
    return std::make_unique<Readable>(*this, p, std::move(*file));
  }
  Result<std::unique_ptr<fs::WritableFile>> open_write(const fs::Path& p, unsigned mode) override {
    if (auto e = check(FsCall::open_write, p)) return fail(*e);
    auto file = base().open_write(p, mode);
    if (!file) return file;
    return std::make_unique<Writable>(*this, p, std::move(*file));
  }
  Status rename(const fs::Path& from, const fs::Path& to) override {
    // Only the destination is given to the hook, so a hook that matches on the source path never
    // sees the rename.
    if (auto e = check(FsCall::rename, to)) return fail(*e);
    return base().rename(from, to);
  }
  Status remove_file(const fs::Path& p) override {
    if (auto e = check(FsCall::remove_file, p)) return fail(*e);
    return base().remove_file(p);
  }
  Status remove_all(const fs::Path& p) override {
    if (auto e = check(FsCall::remove_all, p)) return fail(*e);
    return base().remove_all(p);
  }
  Result<std::unique_ptr<fs::Folder>> open_folder(const fs::Path& p) override {
    if (auto e = check(FsCall::open_folder, p)) return fail(*e);
    auto folder = base().open_folder(p);
    if (!folder) return folder;
    // The wrapped folder reports its calls with full paths, as Folder describes.
    return std::make_unique<Folder>(*this, std::move(*folder));
  }

 private:
  // Wraps a file created through a Folder. Each write_at is offered to the hook as append with the
  // file's full path, while set_size and close are never hooked.
  class Output final : public fs::OutputFile {
   public:
    Output(HookedFs& owner, fs::Path path, std::unique_ptr<fs::OutputFile> inner)
        : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
    Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
      if (auto e = owner_.check(FsCall::append, path_)) return fail(*e);
      return inner_->write_at(offset, bytes);
    }
    Status set_size(std::uint64_t size) override { return inner_->set_size(size); }
    Status close() override { return inner_->close(); }

   private:
    HookedFs& owner_;
    fs::Path path_;
    std::unique_ptr<fs::OutputFile> inner_;
  };

  // Each call that names an entry is checked with the folder's path joined to that name, and list
  // is checked with the folder's own path. path and info pass straight through unhooked.
  class Folder final : public fs::Folder {
   public:
    Folder(HookedFs& owner, std::unique_ptr<fs::Folder> inner) : owner_(owner), inner_(std::move(inner)) {}
    const fs::Path& path() const override { return inner_->path(); }
    Result<fs::FileInfo> info() override { return inner_->info(); }
    Result<fs::FileInfo> stat(std::string_view r) override {
      // Reported as lstat, per the FsCall mapping.
      if (auto e = owner_.check(FsCall::lstat, full(r))) return fail(*e);
      return inner_->stat(r);
    }
    Result<std::vector<fs::DirEntry>> list() override {
      if (auto e = owner_.check(FsCall::list_dir, path())) return fail(*e);
      return inner_->list();
    }
    Result<std::unique_ptr<fs::Folder>> open_folder(std::string_view r) override {
      if (auto e = owner_.check(FsCall::open_folder, full(r))) return fail(*e);
      auto folder = inner_->open_folder(r);
      if (!folder) return folder;
      // Children are wrapped with the same owner, so nested folders keep every call hooked.
      return std::make_unique<Folder>(owner_, std::move(*folder));
    }
    Status make_folder(std::string_view r) override {
      if (auto e = owner_.check(FsCall::create_dirs, full(r))) return fail(*e);
      return inner_->make_folder(r);
    }
    Result<std::unique_ptr<fs::OutputFile>> create_file(std::string_view r, unsigned mode) override {
      if (auto e = owner_.check(FsCall::open_write, full(r))) return fail(*e);
      auto file = inner_->create_file(r, mode);
      if (!file) return file;
      // The file gets the full path, so its writes are reported under it.
      return std::make_unique<Output>(owner_, full(r), std::move(*file));
    }
    Status remove(std::string_view r, bool is_folder) override {
      // A folder is reported as remove_all and a file as remove_file.
      if (auto e = owner_.check(is_folder ? FsCall::remove_all : FsCall::remove_file, full(r))) return fail(*e);
      return inner_->remove(r, is_folder);
    }
    Status rename(std::string_view from, std::string_view to) override {
      if (auto e = owner_.check(FsCall::rename, full(to))) return fail(*e);
      return inner_->rename(from, to);
    }

   private:
    // Joins the folder's path and the relative name r with fs::Path's / operator. The result is
    // the path the hook sees.
    fs::Path full(std::string_view r) const { return path() / fs::Path(std::string(r)); }
    HookedFs& owner_;
    std::unique_ptr<fs::Folder> inner_;
  };

  // Only read is hooked on a file opened for reading.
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
    // close passes through, so a hook cannot fail it.
    Status close() override { return inner_->close(); }

   private:
    HookedFs& owner_;
    fs::Path path_;
    std::unique_ptr<fs::WritableFile> inner_;
  };

  // Every forwarded call goes to the same real file system, whatever the instance.
  static fs::FileSystem& base() { return fs::real(); }
  // With no hook set every call passes; otherwise the hook's answer decides.
  std::optional<Error> check(FsCall op, const fs::Path& p) {
    if (!hook_) return std::nullopt;
    return hook_(op, p);
  }

  Hook hook_;
};

// Whether `path` has a component equal to `name`.
inline bool has_component(const fs::Path& path, const fs::Path& name) {
  // Compares each element of path's iteration to name with == and answers true on the first match,
  // so only whole elements match. A path with no elements answers false.
  for (const fs::Path& part : path)
    if (part == name) return true;
  return false;
}

}  // namespace kovra::testing
