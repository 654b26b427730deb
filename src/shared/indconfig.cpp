/*
 * Works out where the install, configuration, defaults and target directories lie and searches
 * them for files. gen_getinstalldir gives the root for an install type; the other install paths
 * are built from such a root on first use and kept in the static pointers below, which stay owned
 * here. The search functions offer those directories to a CandidateSearch in order of precedence
 * and return the first acceptable path as a new string. Because the caches build on one another,
 * setting a user directory or the type 2 directory also drops cached configuration paths.
 */
#include "shared/indconfig.h"

#include "shared/gen_dir.h"
#include "shared/gen_format.h"
#include "shared/gen_path.h"
#include "shared/gen_progdir.h"
#include "shared/gen_readfile.h"
#include "shared/gen_version.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgeninit.h"
#include "shared/indgensys.h"

namespace {

// Must hold before slot_of is used, which does no range check of its own.
bool supported(int install_type) { return install_type >= 2 && install_type <= 4; }
// Types 2, 3 and 4 become slots 0, 1 and 2. Slot 2 does not exist in install_config_dir, so type 4
// has its own variable there.
int slot_of(int install_type) { return install_type - 2; }

constinit char* install_dir[3] = {};
constinit char* install_config_dir[2] = {};  // types 2 and 3
constinit char* install_config_dir_type4 = nullptr;
constinit char* site_default_dir[3] = {};
constinit char* target_dir = nullptr;
constinit char* user_config_dir = nullptr;
// True once TVK_VAL_CFG_DIR has been taken over, so that gen_user_config_dir does not copy it
// again on every call.
constinit bool user_dir_from_environment = false;
// Set once the directory was made or found to exist, so later creating calls skip the mkdir. It
// must be cleared whenever user_config_dir changes.
constinit bool user_dir_created = false;
constinit char* versioned_config_dir = nullptr;
constinit char* program_file = nullptr;
constinit bool rtos_tested = false;
constinit bool rtos_present = false;
// -1 means not determined yet; 0 and 1 are cached answers.
constinit int ide_install = -1;
constinit bool warned_install_type = false;
constinit bool warned_config_type = false;
constinit bool warned_site_type = false;
constinit bool warned_null_install_dir = false;

// Each calling function brings its own flag, so a warning from one does not silence another.
void warn_once(bool& flag, const char* text) {
  if (flag) return;
  flag = true;
  gen_warning("%s", text);
}

// The first line of name in dir, or null (also for a null dir).
char* first_line_in(const char* dir, const char* name) {
  if (dir == nullptr) return nullptr;
  return gen_read_first_line(dir, nullptr, name, nullptr);
}

// dir joined with the normal or the build-tree form of a subdirectory.
char* derived_dir(const char* dir, bool build_tree, const char* normal, const char* in_build_tree) {
  if (dir == nullptr) return nullptr;
  return gen_path_join(dir, build_tree ? in_build_tree : normal);
}

// The build-tree test looks at the install directory itself, so two types with different
// directories can get different layouts.
char* derived_for_type(int install_type, const char* normal, const char* in_build_tree) {
  const char* dir = gen_getinstalldir(install_type);
  if (dir == nullptr) return nullptr;
  return derived_dir(dir, gen_is_build_tree_dir(dir) == 1, normal, in_build_tree);
}

// Lets callers loop up to the null entry without testing the list pointer first.
const char* const* list_or_empty(const char* const* list) {
  static const char* const kEmpty[] = {nullptr};
  return list != nullptr ? list : kEmpty;
}

// Tries candidates in order; each is dir joined with the name.
class CandidateSearch {
 public:
  // Only the pointer to the name is kept, so the name must outlive the search.
  CandidateSearch(const char* name, int mode, bool reject_directories)
      : name_(name), mode_(mode), reject_directories_(reject_directories) {}

  // Tries dir joined with the name unless a result is already there; a null
  // dir is skipped.
  void try_dir(const char* dir) {
    if (result_ != nullptr || dir == nullptr) return;
    char* candidate = gen_path_join(dir, name_);
    if (accepted(candidate)) {
      result_ = candidate;
    } else {
      gen_free_hook(candidate);
    }
  }
  bool done() const { return result_ != nullptr; }
  // Passes ownership to the caller, or gives null when nothing matched. There is no destructor, so
  // a result that is not taken stays allocated.
  char* take() { return result_; }

 private:
  // The strict form takes the path exactly as written and refuses directories; the other form also
  // accepts what gen_config_access_ok lets through for mode 1.
  bool accepted(const char* candidate) const {
    if (reject_directories_) return V_access(candidate, mode_) == 0 && gen_isdir(candidate) != 1;
    return gen_config_access_ok(candidate, mode_) != 0;
  }

  const char* name_;
  int mode_;
  bool reject_directories_;
  char* result_ = nullptr;
};

// The answer for an absolute name, which is never searched for.
char* absolute_candidate(const char* name, int mode) {
  return (gen_isdir(name) == 0 && gen_config_access_ok(name, mode) != 0) ? gen_strdup(name) : nullptr;
}

// The versioned directory comes first, so a file there hides one of the same name in the plain
// user directory. Both are asked with create false: a search makes no directory, and *error_text,
// when given, ends up null.
void try_user_dirs(CandidateSearch& search, char** error_text) {
  search.try_dir(gen_user_versioned_config_dir(false, error_text));
  search.try_dir(gen_user_config_dir(false, error_text));
}

// Also hands null variables to gen_free_hook, so a replaced hook must accept null.
void forget(char** variable) { gen_free_ptr(variable); }

}  // namespace

const char* gen_host_platform_name() { return "win64"; }

int gen_use_host64_dir() { return 1; }

const char* gen_redirect_tools_var() { return "TVK_REDIRECT_TOOLS_PATH"; }

// The file is the switch: without a first line in .redirect_tools the answer is null even when the
// variable is set. The variable only replaces the text of that line.
char* gen_read_tools_redirect(const char* dir, bool ignore_variable) {
  char* line = first_line_in(dir, ".redirect_tools");
  if (line == nullptr) return nullptr;
  const char* variable = ignore_variable ? nullptr : gen_getenv(gen_redirect_tools_var(), nullptr);
  const char* text = variable != nullptr ? variable : line;
  // An empty line names no directory (it would move the tools to the
  // current directory).
  char* result = text[0] != '\0' ? gen_path_expand_in(dir, text) : nullptr;
  // text may point into line, so the line is released only after the path has been built.
  gen_free_hook(line);
  return result;
}

// A redirect found in the program directory takes precedence over the program directory itself.
// The returned string stays owned by the cache or by gen_getprogdir.
const char* gen_getinstalldir(int install_type) {
  if (!supported(install_type)) {
    warn_once(warned_install_type, "gen_getinstalldir(): Unsupported install type");
    return nullptr;
  }
  char*& cache = install_dir[slot_of(install_type)];
  if (cache != nullptr) return cache;
  const char* progdir = gen_getprogdir();
  char* redirected = progdir != nullptr ? gen_read_redirect(progdir, ".redirect_host32") : nullptr;
  // Type 4 must skip the marker test, because gen_rtos_marker itself asks for the type 4 directory
  // and the two would otherwise call each other.
  if (install_type != 4) {
    const bool rtos = gen_rtos_marker() != 0;
    if (redirected == nullptr && rtos && progdir != nullptr) {
      // Left uncached so that gen_set_rtos_install_dir can still set type 2.
      return progdir;
    }
  }
  cache = redirected != nullptr ? redirected : gen_strdup(progdir);
  // A null result leaves the cache empty, so later calls try again; only the warning is limited to
  // one.
  if (cache == nullptr) {
    if (!warned_null_install_dir) {
      warned_null_install_dir = true;
      gen_warning(
          "gen_getinstalldir(): for %s returns NULL\n\tmost likely gen_init() was not called with "
          "the correct argv[0] value",
          gen_get_program_path());
    }
  }
  return cache;
}

// Only the host64 candidate is tested for existence. The plain path is returned untested, so the
// caller must cope with a missing file.
char* gen_tool_path(const char* name, const char* dir, bool prefer_host64) {
  if (dir == nullptr) dir = gen_getinstalldir(2);
  if (prefer_host64 && gen_use_host64_dir() == 1) {
    char* candidate = gen_path_join3(dir, "host64", name);
    if (gen_file_exists(candidate) == 1) return candidate;
    gen_free_hook(candidate);
  }
  return gen_path_join(dir, name);
}

char* gen_progdir_file(const char* name) { return gen_path_join(gen_getprogdir(), name); }

const char* gen_getprogdir2() { return gen_getprogdir(); }

// Stays null while the program directory is unknown, and is then tried again on the next call.
const char* gen_progdir_program_file() {
  if (program_file == nullptr) {
    const char* dir = gen_getprogdir();
    if (dir != nullptr) program_file = gen_path_join(dir, gen_get_program_name());
  }
  return program_file;
}

int gen_is_ide_install() {
  if (ide_install >= 0) return ide_install;
  char* dir = gen_find_program_dir(gen_get_program_path(), false, true);
  // This 0 is not cached, so a later call can still find the directory and settle the answer.
  if (dir == nullptr) return 0;
  char* defaults =
      gen_path_join(dir, gen_is_build_tree() == 1 ? "../src/configuration/defaults" : "defaults");
  char* marker = gen_path_join(defaults, ".ide_sequence");
  ide_install = V_access(marker, 0) == 0 ? 1 : 0;
  gen_free_hook(marker);
  gen_free_hook(defaults);
  gen_free_hook(dir);
  return ide_install;
}

int gen_rtos_marker() {
  if (!rtos_tested) {
    // Set before the lookup, so the file is read at most once until a reset and its absence is
    // remembered too.
    rtos_tested = true;
    char* line = first_line_in(gen_getinstalldir(4), ".rtos_is_velmorant");
    rtos_present = line != nullptr;
    gen_free_hook(line);
  }
  return rtos_present ? 1 : 0;
}

// Takes effect only when the marker is present and no type 2 directory is cached. With one cached,
// the result merely tells whether dir is the same directory.
int gen_set_rtos_install_dir(const char* dir) {
  if (gen_rtos_marker() == 0 || dir == nullptr) return 0;
  char*& cache = install_dir[slot_of(2)];
  if (cache != nullptr) return gen_same_file_bool(dir, cache) ? 1 : 0;
  cache = gen_strdup(dir);
  // Slots 0 and 1 are types 2 and 3. Their paths may already have been built from the program
  // directory, which gen_getinstalldir returns as long as nothing is cached.
  for (int i = 0; i < 2; ++i) {
    forget(&site_default_dir[i]);
    forget(&install_config_dir[i]);
  }
  return 1;
}

void gen_set_user_config_dir(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') return;
  // Copied before the old strings are released, so dir may be the very pointer that
  // gen_user_config_dir returned earlier.
  char* copy = gen_strdup(dir);
  forget(&user_config_dir);
  forget(&versioned_config_dir);
  user_config_dir = copy;
  user_dir_from_environment = false;
  user_dir_created = false;
}

// The environment variable beats a directory set by hand: gen_set_user_config_dir clears the flag,
// so the next call here takes the variable over again. The application-data directory is used only
// when neither has given a directory.
const char* gen_user_config_dir(bool create, char** error_text) {
  if (error_text != nullptr) *error_text = nullptr;
  const char* from_environment = gen_getenv("TVK_VAL_CFG_DIR", nullptr);
  if (from_environment != nullptr && !user_dir_from_environment) {
    gen_set_user_config_dir(from_environment);
    user_dir_from_environment = true;
  } else if (user_config_dir == nullptr) {
    // Without an application-data directory there is no user directory: a
    // relative one would land wherever the program happens to run.
    const char* app_data = gen_app_data_dir();
    if (app_data != nullptr) user_config_dir = gen_path_join(app_data, "TVK");
  }
  if (create && user_config_dir != nullptr && !user_dir_created) {
    // A failure leaves the flag false, so the next creating call tries again. The path is returned
    // all the same; a non-null result does not prove that the directory exists.
    if (gen_mkdir_exist_ok(user_config_dir, 0755) == 0) {
      user_dir_created = true;
    } else if (error_text != nullptr) {
      *error_text = gen_strcat2("Couldn't create user config directory: ", user_config_dir);
    }
  }
  return user_config_dir;
}

const char* gen_user_versioned_config_dir(bool create, char** error_text) {
  if (error_text != nullptr) *error_text = nullptr;
  // Asked on every creating call, so that the parent exists before the
  // versioned directory is made below it. (Asked first: taking the user
  // directory from the environment forgets the versioned one.)
  const char* base = (create || versioned_config_dir == nullptr) ? gen_user_config_dir(create, nullptr) : nullptr;
  if (versioned_config_dir == nullptr) {
    if (base != nullptr) {
      char version[24];
      // Major version 7 gives "v7". The buffer holds the letter, any 32-bit number with its sign,
      // and the terminator.
      gen_snprintf(version, sizeof version, "v%d", gen_version_major_only());
      versioned_config_dir = gen_path_resolve(base, version);
    }
  }
  // No flag records success here, so each creating call repeats the mkdir. A failure to make the
  // parent shows up only as a failure of this directory.
  if (create && versioned_config_dir != nullptr && gen_mkdir_exist_ok(versioned_config_dir, 0755) != 0 &&
      error_text != nullptr) {
    *error_text = gen_strcat2("Couldn't create user config directory: ", versioned_config_dir);
  }
  return versioned_config_dir;
}

// Shares its cache with gen_getinstallconfigdir(4), so whichever of the two runs first fixes the
// path for both.
const char* gen_install_config_dir4() {
  if (install_config_dir_type4 == nullptr) {
    install_config_dir_type4 = derived_dir(gen_getinstalldir(4), gen_is_build_tree() == 1, "config",
                                           "../src/configuration/tvk_internal");
  }
  return install_config_dir_type4;
}

const char* gen_getinstallconfigdir(int install_type) {
  if (!supported(install_type)) {
    warn_once(warned_config_type, "gen_getinstallconfigdir(): Unsupported install type");
    return nullptr;
  }
  char*& cache = install_type == 4 ? install_config_dir_type4 : install_config_dir[slot_of(install_type)];
  if (cache == nullptr) cache = derived_for_type(install_type, "config", "../src/configuration/tvk_internal");
  return cache;
}

const char* gen_getsitedefaultconfigdir(int install_type) {
  if (!supported(install_type)) {
    warn_once(warned_site_type, "gen_getsitedefaultconfigdir(): Unsupported install type");
    return nullptr;
  }
  char*& cache = site_default_dir[slot_of(install_type)];
  if (cache == nullptr) cache = derived_for_type(install_type, "defaults", "../src/configuration/defaults");
  return cache;
}

const char* gen_site_defaults_dir(int install_type) { return gen_getsitedefaultconfigdir(install_type); }

const char* gen_gettargetdir() {
  if (target_dir == nullptr) target_dir = derived_for_type(2, "target", "../src/target");
  return target_dir;
}

// A null path counts as inaccessible. The existence test matters only for mode 1, after V_access
// has refused.
int gen_config_access_ok(const char* path, int mode) {
  if (path == nullptr) return 0;
  if (V_access(path, mode) == 0) return 1;
  return (mode == 1 && gen_file_exists(path) == 1) ? 1 : 0;
}

char* gen_find_in_install_dirs(const int* types, const char* name, int mode) {
  if (name == nullptr) return nullptr;
  if (gen_is_absolute_path(name) != 0) return absolute_candidate(name, mode);
  // Tested after the absolute name, which therefore works without a list.
  if (types == nullptr) return nullptr;
  CandidateSearch search(name, mode, false);
  // An unsupported type yields a null directory and is skipped, after its one-time warning.
  for (const int* t = types; *t != 0 && !search.done(); ++t) search.try_dir(gen_getinstalldir(*t));
  return search.take();
}

char* gen_find_config_file(const int* types, bool defaults_only, const char* name, int mode) {
  if (name == nullptr) return nullptr;
  if (gen_is_absolute_path(name) != 0) return absolute_candidate(name, mode);
  if (types == nullptr) return nullptr;
  CandidateSearch search(name, mode, false);
  if (!defaults_only) {
    try_user_dirs(search, nullptr);
    // Configuration directories of all listed types come before any defaults directory: for types
    // {2, 4, 0} the order is config 2, config 4, defaults 2, defaults 4.
    for (const int* t = types; *t != 0 && !search.done(); ++t) search.try_dir(gen_getinstallconfigdir(*t));
  }
  for (const int* t = types; *t != 0 && !search.done(); ++t) search.try_dir(gen_getsitedefaultconfigdir(*t));
  return search.take();
}

char* gen_find_config_file_in(const int* types, const char* dir, bool defaults_only, const char* name,
                              int mode) {
  if (name == nullptr) return nullptr;
  if (gen_is_absolute_path(name) != 0) return absolute_candidate(name, mode);
  CandidateSearch search(name, mode, false);
  if (!defaults_only) try_user_dirs(search, nullptr);
  // Tried even with defaults_only, and ahead of every install directory.
  search.try_dir(dir);
  if (search.done()) return search.take();
  // Asks the user directories once more, which have just yielded nothing, then goes on to the
  // listed types.
  return gen_find_config_file(types, defaults_only, name, mode);
}

char* gen_find_config_file_lists(const char* name, int mode, bool defaults_only,
                                 const char* const* extra, const char* const* extra_defaults,
                                 char** error_text) {
  if (error_text != nullptr) *error_text = nullptr;
  if (name == nullptr) return nullptr;
  if (gen_is_absolute_path(name) != 0) {
    return (V_access(name, mode) == 0 && gen_isdir(name) != 1) ? gen_strdup(name) : nullptr;
  }
  // From here the order is user directories, extra, type 4 configuration, type 4 defaults,
  // extra_defaults. With defaults_only the first and third drop out, but extra is still searched.
  CandidateSearch search(name, mode, true);
  if (!defaults_only) try_user_dirs(search, error_text);
  for (const char* const* d = list_or_empty(extra); *d != nullptr; ++d) search.try_dir(*d);
  if (!defaults_only) search.try_dir(gen_getinstallconfigdir(4));
  search.try_dir(gen_getsitedefaultconfigdir(4));
  for (const char* const* d = list_or_empty(extra_defaults); *d != nullptr; ++d) search.try_dir(*d);
  return search.take();
}

// The override file must be readable to be chosen, whereas the last resort, name with the
// extension .cfg, is returned untested.
char* gen_config_file_name(const char* dir, const char* name, bool fall_back, bool try_override) {
  if (try_override) {
    char* joined = gen_path_join3(dir, "override", name);
    char* candidate = gen_replace_extension(joined, ".cfg");
    gen_free_hook(joined);
    if (V_access(candidate, 4) == 0) return candidate;
    gen_free_hook(candidate);
  }
  char* common = gen_path_join(dir, "tvk.cfg");
  // Without fall_back the common file is the answer even when it cannot be read.
  if (!fall_back || V_access(common, 4) == 0) return common;
  gen_free_hook(common);
  char* joined = gen_path_join(dir, name);
  char* result = gen_replace_extension(joined, ".cfg");
  gen_free_hook(joined);
  return result;
}

// Install directories and the derived paths of types 2 and 3 stay cached. Pointers handed out
// earlier for the dropped directories become invalid. Clearing the environment flag makes the next
// call read the variable again.
void gen_reset_config_dirs() {
  forget(&user_config_dir);
  forget(&versioned_config_dir);
  forget(&install_config_dir_type4);
  forget(&site_default_dir[slot_of(4)]);
  forget(&target_dir);
  user_dir_from_environment = false;
  user_dir_created = false;
}

void gen_noop_config() {}

void gen_config_reset_for_tests() {
  // Empties the type 4 defaults slot as well, so the loop below meets a null there.
  gen_reset_config_dirs();
  for (char*& dir : install_dir) forget(&dir);
  for (char*& dir : install_config_dir) forget(&dir);
  for (char*& dir : site_default_dir) forget(&dir);
  forget(&program_file);
  rtos_tested = false;
  rtos_present = false;
  ide_install = -1;
  warned_install_type = false;
  warned_config_type = false;
  warned_site_type = false;
  warned_null_install_dir = false;
}
