// A file system that passes every call to the real one, except the calls a
// test tells it to fail: the nth call of an operation, or whatever a hook
// answers an error for. Tests use it to show what a failure at one exact
// step leaves behind. Safe to share between threads; the hook runs on
// whichever thread makes the call.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kovra/fs.hpp"

namespace kovra::testing {

// Calls through an open folder count as the path-based call of the same
// effect, with the full path: a folder's stat as lstat, list as list_dir,
// make_folder as create_dirs, create_file as open_write, write_at as
// append, remove as remove_file (remove_all for a folder), rename and
// rename_new as rename with the new name. A folder's exchange counts as
// exchange with the second name. `lock` is lock_file and the try_lock of
// a folder or of a file open for writing; failed with EWOULDBLOCK, it
// reports the lock held by another open (try_lock answers false) instead of
// failing.
enum class FsOp {
  stat,
  lstat,
  list_dir,
  create_dirs,
  open_read,
  read,
  open_write,
  append,
  close,
  rename,
  set_mode,
  remove_file,
  remove_all,
  open_folder,
  sync,
  sync_folder,
  exchange,
  lock,
  count
};

class FaultyFs final : public fs::FileSystem {
 public:
  // Runs before every call with the path the call acts on (for a rename,
  // the new name); an error fails the call, nothing lets it through.
  using Hook = std::function<std::optional<Error>(FsOp, const fs::Path&)>;

  explicit FaultyFs(Hook hook = {}) : hook_(std::move(hook)) {}

  // Set while no other thread uses the file system.
  void set_hook(Hook hook) { hook_ = std::move(hook); }
  // The nth call of `op` from now on (1 = the next one) fails with
  // `errno_value`. A failing append first writes half of its bytes.
  void fail_nth(FsOp op, int n, int errno_value = EIO) {
    std::lock_guard lock(mutex_);
    faults_[index(op)] = {calls_[index(op)] + n, errno_value};
  }
  int calls(FsOp op) const {
    std::lock_guard lock(mutex_);
    return calls_[index(op)];
  }
  // Every path opened for writing, in order.
  std::vector<fs::Path> opened_for_write() const {
    std::lock_guard lock(mutex_);
    return opened_for_write_;
  }

  // Acts like the file systems (FUSE ones: exFAT, sshfs) that number a
  // folder anew once the kernel forgets it: from now on every folder that
  // no open folder of this file system holds answers a new inode number,
  // by name and when opened again; one held open keeps its number.
  void forget_unheld_folders() {
    std::lock_guard lock(mutex_);
    ++forgotten_;
  }

  Result<fs::FileInfo> stat(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::stat, p));
    return numbered(real().stat(p));
  }
  Result<fs::FileInfo> lstat(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::lstat, p));
    return numbered(real().lstat(p));
  }
  Result<std::vector<fs::DirEntry>> list_dir(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::list_dir, p));
    return real().list_dir(p);
  }
  Status create_dirs(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::create_dirs, p));
    return real().create_dirs(p);
  }
  Result<std::unique_ptr<fs::ReadableFile>> open_read(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::open_read, p));
    auto file = real().open_read(p);
    if (!file) return file;
    return std::unique_ptr<fs::ReadableFile>(std::make_unique<Readable>(*this, p, std::move(*file)));
  }
  Result<std::unique_ptr<fs::WritableFile>> open_write(const fs::Path& p, unsigned mode) override {
    KOVRA_TRY(enter(FsOp::open_write, p));
    {
      std::lock_guard lock(mutex_);
      opened_for_write_.push_back(p);
    }
    auto file = real().open_write(p, mode);
    if (!file) return file;
    return std::unique_ptr<fs::WritableFile>(std::make_unique<Writable>(*this, p, std::move(*file)));
  }
  Status rename(const fs::Path& from, const fs::Path& to) override {
    KOVRA_TRY(enter(FsOp::rename, to));
    return real().rename(from, to);
  }
  Status set_mode(const fs::Path& p, unsigned mode) override {
    KOVRA_TRY(enter(FsOp::set_mode, p));
    return real().set_mode(p, mode);
  }
  Status sync_folder(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::sync_folder, p));
    return real().sync_folder(p);
  }
  Status remove_file(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::remove_file, p));
    return real().remove_file(p);
  }
  Status remove_all(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::remove_all, p));
    return real().remove_all(p);
  }
  Result<std::unique_ptr<fs::Folder>> open_folder(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::open_folder, p));
    auto folder = real().open_folder(p);
    if (!folder) return folder;
    return std::unique_ptr<fs::Folder>(std::make_unique<Folder>(*this, std::move(*folder)));
  }
  // None, as on a system without unnamed files: every write then goes the
  // named way, each step of which a test can fail.
  Result<std::unique_ptr<fs::UnnamedFile>> create_unnamed(const fs::Path&, unsigned) override {
    return fail(Error::os(EOPNOTSUPP));
  }
  Result<std::unique_ptr<fs::FileLock>> lock_file(const fs::Path& p, unsigned mode) override {
    KOVRA_TRY(enter(FsOp::lock, p));
    return real().lock_file(p, mode);
  }

 private:
  // A folder as the real file system numbers it.
  using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

  class Output final : public fs::OutputFile {
   public:
    Output(FaultyFs& owner, fs::Path path, std::unique_ptr<fs::OutputFile> inner)
        : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
    Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
      KOVRA_TRY(owner_.enter(FsOp::append, path_));
      return inner_->write_at(offset, bytes);
    }
    Status set_size(std::uint64_t size) override { return inner_->set_size(size); }
    void prepare(std::uint64_t offset, std::uint64_t length) override { inner_->prepare(offset, length); }
    Status close() override {
      KOVRA_TRY(owner_.enter(FsOp::close, path_));
      return inner_->close();
    }

   private:
    FaultyFs& owner_;
    fs::Path path_;
    std::unique_ptr<fs::OutputFile> inner_;
  };

  class Folder final : public fs::Folder {
   public:
    Folder(FaultyFs& owner, std::unique_ptr<fs::Folder> inner) : owner_(owner), inner_(std::move(inner)) {
      if (auto self = inner_->info()) held_ = owner_.hold(*self);
    }
    ~Folder() override {
      if (held_) owner_.release(*held_);
    }
    const fs::Path& path() const override { return inner_->path(); }
    Result<fs::FileInfo> info() override { return owner_.numbered(inner_->info()); }
    Result<fs::FileInfo> stat(std::string_view r) override {
      KOVRA_TRY(owner_.enter(FsOp::lstat, full(r)));
      return owner_.numbered(inner_->stat(r));
    }
    Result<std::vector<fs::DirEntry>> list() override {
      KOVRA_TRY(owner_.enter(FsOp::list_dir, path()));
      return inner_->list();
    }
    Result<std::unique_ptr<fs::Folder>> open_folder(std::string_view r) override {
      KOVRA_TRY(owner_.enter(FsOp::open_folder, full(r)));
      auto folder = inner_->open_folder(r);
      if (!folder) return folder;
      return std::unique_ptr<fs::Folder>(std::make_unique<Folder>(owner_, std::move(*folder)));
    }
    Result<std::unique_ptr<fs::ReadableFile>> open_read(std::string_view r) override {
      KOVRA_TRY(owner_.enter(FsOp::open_read, full(r)));
      auto file = inner_->open_read(r);
      if (!file) return file;
      return std::unique_ptr<fs::ReadableFile>(std::make_unique<Readable>(owner_, full(r), std::move(*file)));
    }
    Status make_folder(std::string_view r) override {
      KOVRA_TRY(owner_.enter(FsOp::create_dirs, full(r)));
      return inner_->make_folder(r);
    }
    Result<std::unique_ptr<fs::OutputFile>> create_file(std::string_view r, unsigned mode) override {
      KOVRA_TRY(owner_.enter(FsOp::open_write, full(r)));
      auto file = inner_->create_file(r, mode);
      if (!file) return file;
      return std::unique_ptr<fs::OutputFile>(std::make_unique<Output>(owner_, full(r), std::move(*file)));
    }
    Status remove(std::string_view r, bool is_folder) override {
      KOVRA_TRY(owner_.enter(is_folder ? FsOp::remove_all : FsOp::remove_file, full(r)));
      return inner_->remove(r, is_folder);
    }
    Status rename(std::string_view from, std::string_view to) override {
      KOVRA_TRY(owner_.enter(FsOp::rename, full(to)));
      return inner_->rename(from, to);
    }
    Status rename_new(std::string_view from, std::string_view to) override {
      KOVRA_TRY(owner_.enter(FsOp::rename, full(to)));
      return inner_->rename_new(from, to);
    }
    Status exchange(std::string_view first, std::string_view second) override {
      KOVRA_TRY(owner_.enter(FsOp::exchange, full(second)));
      return inner_->exchange(first, second);
    }
    Result<bool> try_lock() override {
      if (Status entered = owner_.enter(FsOp::lock, path()); !entered) {
        if (entered.error().is_os(EWOULDBLOCK)) return false;
        return fail(std::move(entered).error());
      }
      return inner_->try_lock();
    }

   private:
    fs::Path full(std::string_view r) const { return path() / fs::Path(std::string(r)); }
    FaultyFs& owner_;
    std::unique_ptr<fs::Folder> inner_;
    std::optional<Identity> held_;
  };

  // How this file system numbers a folder.
  struct Numbering {
    std::uint64_t inode = 0;
    int generation = 0;  // the forget it was numbered after
    int holds = 0;       // open folders of it
  };

  // The folder's number as this file system answers it, renumbered when it
  // was forgotten since and no open folder holds it.
  Numbering& numbering(const fs::FileInfo& info) {
    Numbering& n = numbers_[{info.device, info.inode}];
    if (n.inode == 0) n = {info.inode, forgotten_, 0};
    if (n.holds == 0 && n.generation != forgotten_) n = {++renumbered_, forgotten_, 0};
    return n;
  }
  Result<fs::FileInfo> numbered(Result<fs::FileInfo> info) {
    if (!info || info->type != fs::FileType::directory) return info;
    std::lock_guard lock(mutex_);
    info->inode = numbering(*info).inode;
    return info;
  }
  std::optional<Identity> hold(const fs::FileInfo& info) {
    std::lock_guard lock(mutex_);
    ++numbering(info).holds;
    return Identity{info.device, info.inode};
  }
  void release(const Identity& id) {
    std::lock_guard lock(mutex_);
    --numbers_[id].holds;
  }

  struct Fault {
    int at = 0;  // the call number that fails; 0 = none
    int errno_value = 0;
  };
  // Why a call failed: the counted fault writes half of an append first,
  // the hook's error fails it whole.
  struct Failure {
    Error error;
    bool counted = false;
  };

  class Readable final : public fs::ReadableFile {
   public:
    Readable(FaultyFs& owner, fs::Path path, std::unique_ptr<fs::ReadableFile> inner)
        : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
    Result<fs::FileInfo> info() override { return inner_->info(); }
    Result<std::size_t> read(std::span<std::uint8_t> into) override {
      KOVRA_TRY(owner_.enter(FsOp::read, path_));
      return inner_->read(into);
    }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) override {
      KOVRA_TRY(owner_.enter(FsOp::read, path_));
      return inner_->read_at(offset, into);
    }

   private:
    FaultyFs& owner_;
    fs::Path path_;
    std::unique_ptr<fs::ReadableFile> inner_;
  };

  class Writable final : public fs::WritableFile {
   public:
    Writable(FaultyFs& owner, fs::Path path, std::unique_ptr<fs::WritableFile> inner)
        : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
    Status append(std::span<const std::uint8_t> bytes) override {
      if (auto failure = owner_.check(FsOp::append, path_)) {
        if (failure->counted) (void)inner_->append(bytes.first(bytes.size() / 2));
        return fail(std::move(failure->error));
      }
      return inner_->append(bytes);
    }
    Status sync() override {
      KOVRA_TRY(owner_.enter(FsOp::sync, path_));
      return inner_->sync();
    }
    Status close() override {
      KOVRA_TRY(owner_.enter(FsOp::close, path_));
      return inner_->close();
    }
    Result<bool> try_lock() override {
      if (Status entered = owner_.enter(FsOp::lock, path_); !entered) {
        if (entered.error().is_os(EWOULDBLOCK)) return false;
        return fail(std::move(entered).error());
      }
      return inner_->try_lock();
    }

   private:
    FaultyFs& owner_;
    fs::Path path_;
    std::unique_ptr<fs::WritableFile> inner_;
  };

  static fs::FileSystem& real() { return fs::real(); }
  static std::size_t index(FsOp op) { return static_cast<std::size_t>(op); }

  std::optional<Failure> check(FsOp op, const fs::Path& path) {
    if (hook_) {
      if (auto error = hook_(op, path)) return Failure{std::move(*error), false};
    }
    std::lock_guard lock(mutex_);
    int call = ++calls_[index(op)];
    const Fault& fault = faults_[index(op)];
    if (fault.at == call) return Failure{fs::os_error(fault.errno_value, path), true};
    return std::nullopt;
  }
  Status enter(FsOp op, const fs::Path& path) {
    if (auto failure = check(op, path)) return fail(std::move(failure->error));
    return {};
  }

  Hook hook_;
  mutable std::mutex mutex_;
  std::array<int, static_cast<std::size_t>(FsOp::count)> calls_{};
  std::array<Fault, static_cast<std::size_t>(FsOp::count)> faults_{};
  std::vector<fs::Path> opened_for_write_;
  std::map<Identity, Numbering> numbers_;
  int forgotten_ = 0;
  // New numbers, far above any the real file system hands out here.
  std::uint64_t renumbered_ = std::uint64_t{1} << 62;
};

// Whether `path` has a component equal to `name`.
inline bool has_component(const fs::Path& path, const fs::Path& name) {
  for (const fs::Path& part : path)
    if (part == name) return true;
  return false;
}

// Holds the first call that `matches` until `release`, so that a test can
// act while an operation on another thread stands at that step. Install
// `hook()` with set_hook; release before the held operation is waited for.
class HeldCall {
 public:
  using Match = std::function<bool(FsOp, const fs::Path&)>;

  explicit HeldCall(Match matches) : matches_(std::move(matches)), resume_(go_on_.get_future().share()) {}

  FaultyFs::Hook hook() {
    return [this](FsOp op, const fs::Path& path) -> std::optional<Error> {
      if (matches_(op, path) && !held_.exchange(true)) {
        reached_.set_value();
        resume_.wait();
      }
      return std::nullopt;
    };
  }

  // Whether a matching call came within `most`.
  bool wait_reached(std::chrono::milliseconds most) {
    return reached_.get_future().wait_for(most) == std::future_status::ready;
  }

  void release() { go_on_.set_value(); }

 private:
  Match matches_;
  std::promise<void> reached_;
  std::promise<void> go_on_;
  std::shared_future<void> resume_;
  std::atomic<bool> held_{false};
};

}  // namespace kovra::testing
