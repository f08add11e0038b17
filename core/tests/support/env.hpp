// Environment variables set for one scope.
#pragma once

#include <optional>
#include <string>

namespace kovra::testing {

// Sets an environment variable, or unsets it for nullopt or a null
// pointer, and puts the old value back on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kovra::testing
