/*
 * Owns a descriptor; reset closes the old one unless unchanged.
 */
#include "kovra/unique_fd.hpp"

#include <unistd.h>

namespace kovra {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace kovra
