/*
 * Changes environment variables through set_environment; ScopedEnv saves the old value before its
 * change and puts it back on destruction.
 */
#include "support/scoped_env.h"

#include <cstdlib>

#include "support/test_os.h"

namespace test_support {

void set_env(const char* name, const char* value) { set_environment(name, value); }

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  // Copied because a later environment change may invalidate getenv's pointer.
  return std::string(value);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name), saved_(get_env(name)) {
  set_env(name, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }

}  // namespace test_support
