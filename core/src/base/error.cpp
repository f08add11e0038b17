/*
 * Builds Error values and gives OS errors an English text. It also switches a thread to the C
 * locale for as long as a CLocaleTexts lives.
 */
#include "kovra/error.hpp"

#include <locale.h>
#include <clocale>

#include <cerrno>
#include <cstring>
#include <string>

namespace kovra {

Error Error::general(std::string message) {
  return Error{ErrorKind::general, 0, ClientFailure::none, std::move(message)};
}

Error Error::os(int errno_value) { return os(errno_value, os_message(errno_value)); }

Error Error::os(int errno_value, std::string message) {
  return Error{ErrorKind::os, errno_value, ClientFailure::none, std::move(message)};
}

// Reads errno on entry, so it must run before anything else changes errno.
Error Error::last_os() { return os(errno); }

Error Error::client_failure(ClientFailure failure, std::string message) {
  return Error{ErrorKind::general, 0, failure, std::move(message)};
}

std::string os_message(int errno_value) {
  // strerror_r would answer in the language and character set of the
  // locale that the desktop takes from the environment.
  if (const char* text = strerrordesc_np(errno_value)) return text;
  // strerrordesc_np answers null for a number it has no text for: 9999 gives "Unknown error 9999".
  return "Unknown error " + std::to_string(errno_value);
}

namespace {

locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

}  // namespace

// uselocale answers the thread's previous locale, which is kept so it can be restored. When
// newlocale failed, nothing is switched.
CLocaleTexts::CLocaleTexts() : previous_(c_locale() ? uselocale(c_locale()) : locale_t{}) {}

CLocaleTexts::~CLocaleTexts() {
  if (previous_) uselocale(static_cast<locale_t>(previous_));
}

}  // namespace kovra
