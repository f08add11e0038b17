#include "kovra/error.hpp"

#include <cerrno>
#include <cstring>

namespace kovra {

Error Error::general(std::string message) {
  return Error{ErrorKind::general, 0, ClientFailure::none, std::move(message)};
}

Error Error::os(int errno_value) { return os(errno_value, os_message(errno_value)); }

Error Error::os(int errno_value, std::string message) {
  return Error{ErrorKind::os, errno_value, ClientFailure::none, std::move(message)};
}

Error Error::last_os() { return os(errno); }

Error Error::client_failure(ClientFailure failure, std::string message) {
  return Error{ErrorKind::general, 0, failure, std::move(message)};
}

std::string os_message(int errno_value) {
  char buffer[256];
  // The GNU strerror_r answers a pointer that may or may not be `buffer`.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return text;
}

}  // namespace kovra
