// Environment variables for tests: set or remove one variable on both
// platforms, and put it back as it was at the end of a scope.
#pragma once

#include <optional>
#include <string>

namespace test_support {

// Sets name to value; a null value removes the variable.
void set_env(const char* name, const char* value);
// The variable's current value, or nothing when it is not set.
std::optional<std::string> get_env(const char* name);

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace test_support
