/*
 * Sets or unsets an environment variable for a scope, keeping its earlier value, or its absence,
 * to put back on destruction.
 */
#include "support/env.hpp"

#include <cstdlib>
#include <utility>

namespace kovra::testing {
namespace {

void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv, which may replace the string getenv pointed to.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  set_or_unset(name_, value);
}

ScopedEnv::ScopedEnv(std::string name, const char* value)
    : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}

ScopedEnv::~ScopedEnv() { set_or_unset(name_, old_); }

}  // namespace kovra::testing
