// Reading the error of a result that a test expects to have failed.
#pragma once

#include <gtest/gtest.h>

#include <source_location>

#include "kovra/error.hpp"

namespace kovra::testing {

// The error of `result`. A success fails the test at the caller's line and
// answers an empty error, instead of reading an error that is not there.
template <typename T>
Error error_of(const Result<T>& result, std::source_location where = std::source_location::current()) {
  if (result) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "expected an error, but the call succeeded";
    return Error{};
  }
  return result.error();
}

}  // namespace kovra::testing
