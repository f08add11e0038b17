// A file system that passes every call to the real one, except the calls it
// was told to fail. Tests use it to show what a failure at one exact step
// leaves behind.
#pragma once

#include <array>
#include <cerrno>
#include <functional>
#include <vector>

#include "kovra/fs.hpp"

namespace kovra::testing {

enum class FsOp { stat, lstat, list_dir, create_dirs, open_read, open_write, append, close, rename, set_mode, remove_file, count };

class FaultyFs final : public fs::FileSystem {
 public:
  // The nth call of `op` from now on (1 = the next one) fails with
  // `errno_value`. A failing append first writes half of its bytes.
  void fail_nth(FsOp op, int n, int errno_value = EIO) {
    faults_[index(op)] = {calls_[index(op)] + n, errno_value};
  }
  int calls(FsOp op) const { return calls_[index(op)]; }
  // Every path opened for writing, in order.
  const std::vector<fs::Path>& opened_for_write() const { return opened_for_write_; }
  // Runs before every call, with the call's (first) path.
  std::function<void(FsOp, const fs::Path&)> before;

  Result<fs::FileInfo> stat(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::stat, p));
    return inner_.stat(p);
  }
  Result<fs::FileInfo> lstat(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::lstat, p));
    return inner_.lstat(p);
  }
  Result<std::vector<fs::DirEntry>> list_dir(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::list_dir, p));
    return inner_.list_dir(p);
  }
  Status create_dirs(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::create_dirs, p));
    return inner_.create_dirs(p);
  }
  Result<std::unique_ptr<fs::ReadableFile>> open_read(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::open_read, p));
    return inner_.open_read(p);
  }
  Result<std::unique_ptr<fs::WritableFile>> open_write(const fs::Path& p, unsigned mode) override {
    KOVRA_TRY(enter(FsOp::open_write, p));
    opened_for_write_.push_back(p);
    auto file = inner_.open_write(p, mode);
    if (!file) return file;
    return std::unique_ptr<fs::WritableFile>(std::make_unique<File>(*this, p, std::move(*file)));
  }
  Status rename(const fs::Path& from, const fs::Path& to) override {
    KOVRA_TRY(enter(FsOp::rename, from));
    return inner_.rename(from, to);
  }
  Status set_mode(const fs::Path& p, unsigned mode) override {
    KOVRA_TRY(enter(FsOp::set_mode, p));
    return inner_.set_mode(p, mode);
  }
  Status remove_file(const fs::Path& p) override {
    KOVRA_TRY(enter(FsOp::remove_file, p));
    return inner_.remove_file(p);
  }
  Status remove_all(const fs::Path& p) override { return inner_.remove_all(p); }

 private:
  struct Fault {
    int at = 0;  // the call number that fails; 0 = none
    int errno_value = 0;
  };

  class File final : public fs::WritableFile {
   public:
    File(FaultyFs& owner, fs::Path path, std::unique_ptr<fs::WritableFile> inner)
        : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
    Status append(std::span<const std::uint8_t> bytes) override {
      if (auto entered = owner_.enter(FsOp::append, path_); !entered) {
        (void)inner_->append(bytes.first(bytes.size() / 2));
        return entered;
      }
      return inner_->append(bytes);
    }
    Status close() override {
      KOVRA_TRY(owner_.enter(FsOp::close, path_));
      return inner_->close();
    }

   private:
    FaultyFs& owner_;
    fs::Path path_;
    std::unique_ptr<fs::WritableFile> inner_;
  };

  static std::size_t index(FsOp op) { return static_cast<std::size_t>(op); }

  Status enter(FsOp op, const fs::Path& path) {
    if (before) before(op, path);
    int call = ++calls_[index(op)];
    const Fault& fault = faults_[index(op)];
    if (fault.at == call) return fail(Error::os(fault.errno_value));
    return {};
  }

  fs::FileSystem& inner_ = fs::real();
  std::array<int, static_cast<std::size_t>(FsOp::count)> calls_{};
  std::array<Fault, static_cast<std::size_t>(FsOp::count)> faults_{};
  std::vector<fs::Path> opened_for_write_;
};

}  // namespace kovra::testing
