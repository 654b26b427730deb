// Helpers shared by the tests of the directory, temporary-name, configuration
// and version units: owned results as std::string, paths in the platform's
// form, a scoped program path and the resets of the process-wide caches.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shared/gen_progdir.h"
#include "shared/gen_tempname.h"
#include "shared/gen_version.h"
#include "shared/gen_viewpath.h"
#include "shared/indconfig.h"
#include "shared/indgen_alloc.h"
#include "shared/indgeninit.h"
#include "support/temp_dir.h"
#include "support/test_os.h"

namespace dirsconf_test {

inline const bool kWindows = test_support::is_windows();
inline const char kSep = test_support::native_separator();
inline const char kListSep = kWindows ? ';' : ':';

using Text = std::optional<std::string>;

// The string the library handed over, released.
inline Text take(char* s) {
  Text result = s != nullptr ? Text(s) : std::nullopt;
  gen_free_hook(s);
  return result;
}

inline Text view(const char* s) { return s != nullptr ? Text(s) : std::nullopt; }

// '/' turned into the platform's separator.
inline std::string native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = kSep;
  }
  return path;
}

// A path below a temporary directory, given with '/' separators.
inline std::string joined(const test_support::TempDir& dir, const std::string& relative) {
  return dir.path() + kSep + native(relative);
}

// A program file name as the platform finds programs.
inline std::string program_file(const std::string& stem) { return kWindows ? stem + ".exe" : stem; }

// Every cache of the four units forgotten.
inline void reset_all_caches() {
  gen_progdir_reset_for_tests();
  gen_config_reset_for_tests();
  gen_version_reset_for_tests();
  gen_tempname_reset_for_tests(-1);
}

// Records path as the program path for a scope, the way initialisation does,
// and puts the previous program path and name back afterwards.
class ScopedProgramPath {
 public:
  explicit ScopedProgramPath(const std::string& path) {
    const char* old_path = gen_get_program_path();
    const char* old_name = gen_get_program_name();
    had_path_ = old_path != nullptr;
    had_name_ = old_name != nullptr;
    if (had_path_) saved_path_ = old_path;
    if (had_name_) saved_name_ = old_name;
    gen_init_from_path(path.c_str(), 0, 0);
    reset_all_caches();
  }
  ~ScopedProgramPath() {
    gen_init_from_path(had_path_ ? saved_path_.c_str() : "", 0, 0);
    gen_set_program_name(had_name_ ? saved_name_.c_str() : nullptr);
    vp_reset_for_tests();
    reset_all_caches();
  }
  ScopedProgramPath(const ScopedProgramPath&) = delete;
  ScopedProgramPath& operator=(const ScopedProgramPath&) = delete;

 private:
  bool had_path_ = false;
  bool had_name_ = false;
  std::string saved_path_;
  std::string saved_name_;
};

}  // namespace dirsconf_test
