// Errors as values: every fallible operation of the library answers
// kovra::Result<T>, a value or a kovra::Error. No exception crosses a
// module boundary.
//
// Threads: Error and Result are plain values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kovra {

// What kind of failure an error is. Operating-system failures keep their
// errno so that callers (the transfer retry rule, for one) can look at it.
enum class ErrorKind {
  general,  // the program's own failures: "fetch cancelled", "truncated manifest"
  os,       // a failure the operating system reported; `code` holds its errno
};

// The HTTP client failure a general-kind error wraps, if any, so that a
// caller can tell a time-out or a failed connection from everything else.
enum class ClientFailure {
  none,
  timeout,  // any of the client's time limits
  connect,  // no connection could be made
  other,    // every other failure of the client itself
};

struct Error {
  ErrorKind kind = ErrorKind::general;
  int code = 0;  // errno when kind == ErrorKind::os, else 0
  ClientFailure client = ClientFailure::none;
  std::string message;

  // A general-kind error with the given text.
  static Error general(std::string message);
  // An operating-system error; the message is the system's own text for it.
  static Error os(int errno_value);
  // An operating-system error with a message of the caller's.
  static Error os(int errno_value, std::string message);
  // The operating-system error in errno right now.
  static Error last_os();
  // A general-kind error that wraps a failure of the HTTP client.
  static Error client_failure(ClientFailure failure, std::string message);

  bool is_os(int errno_value) const { return kind == ErrorKind::os && code == errno_value; }
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that answers nothing but success or an error.
using Status = Result<void>;

// Shorthand for returning an error from a function answering Result<T>.
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_general(std::string message) {
  return std::unexpected(Error::general(std::move(message)));
}

// The operating system's text for an errno value ("No such file or
// directory"), in English whatever the locale: the rest of every message is
// English, and a locale's own texts need not even be UTF-8.
std::string os_message(int errno_value);

// While it lives, the texts that the system gives the calling thread
// (strerror inside a library that words its own messages) are the C
// locale's, whatever locale the process runs in.
class CLocaleTexts {
 public:
  CLocaleTexts();
  ~CLocaleTexts();
  CLocaleTexts(const CLocaleTexts&) = delete;
  CLocaleTexts& operator=(const CLocaleTexts&) = delete;

 private:
  void* previous_;  // the thread's locale before (a locale_t)
};

}  // namespace kovra

// Propagates the error of an expression answering Result<...>:
//   KOVRA_TRY(store.put_chunk(hash, data));
#define KOVRA_TRY(expr)                                             \
  do {                                                              \
    if (auto kovra_try_result_ = (expr); !kovra_try_result_)        \
      return std::unexpected(std::move(kovra_try_result_).error()); \
  } while (0)
