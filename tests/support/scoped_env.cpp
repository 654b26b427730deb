#include "support/scoped_env.h"

#include <cstdlib>

namespace test_support {

void set_env(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name), saved_(get_env(name)) {
  set_env(name, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }

}  // namespace test_support
