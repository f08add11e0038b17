// A file descriptor with one owner, closed when the owner lets it go, so
// that no early return of a function leaks one.
//
// Threads: a UniqueFd is a value used by one thread at a time.
#pragma once

#include <utility>

namespace kovra {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead. A failing
  // close is not reported: the descriptor is gone either way.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace kovra
