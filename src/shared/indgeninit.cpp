#include "shared/indgeninit.h"

#include <cstring>

#include "shared/gen_path.h"
#include "shared/gen_progdir.h"
#include "shared/gen_rootlist.h"
#include "shared/gen_switch.h"
#include "shared/gen_version.h"
#include "shared/gen_viewpath.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgeninit_os.h"
#include "shared/libcxxutil/ut_tvklog.h"

// Switch read by gen_init's start-up record.
GSWITCH_DEFINE(KestoLogArgsOnStartup, 1);

namespace {

constinit char* program_name = nullptr;
constinit char* program_path = nullptr;
constinit int socket_startup_result = -1;
constinit bool switches_initialised = false;
constinit bool thread_data_obtained = false;
constinit bool destructed = false;

constexpr const char kDestructCategory[] = "indgeninit";

void destruct_log(const char* text) { KestoLog_message_impl(kDestructCategory, text); }

// The last component of the path, without a final ".exe" in any letter case.
char* program_name_of(const char* path) {
  const char* base = gen_basename(path);
  if (base == nullptr) return nullptr;
  if (gen_has_extension(base, ".exe")) return gen_replace_extension(base, nullptr);
  return gen_strdup(base);
}

void common_init(int32_t* argc, char** argv, int extra, int viewpathing_mode) {
  gen_init_os_memory_priority();
  socket_startup_result = gen_init_os_socket_startup();
  gen_set_path_separator(gen_init_os_path_separator());

  char* host_path = nullptr;
  const char* path = nullptr;
  if (argc != nullptr && *argc > 0 && argv != nullptr && argv[0] != nullptr &&
      gen_is_absolute_path(argv[0])) {
    path = argv[0];
  } else {
    host_path = gen_host_executable_path();
    path = host_path;
  }

  gen_init_os_binary_file_mode();

  // Build the new values first: path may be the stored program path.
  char* new_name = program_name_of(path);
  char* new_path = gen_strdup(path);
  gen_free_hook(program_name);
  gen_free_hook(program_path);
  program_name = new_name;
  program_path = new_path;

  if (!switches_initialised) {
    switches_initialised = true;
    GSwitch_Init(argc, argv);
  }
  if (!thread_data_obtained) {
    thread_data_obtained = true;
    gen_thread_data();
  }
  gen_viewpathing(viewpathing_mode);
  gen_init_hook(program_path, extra);
  gen_free_hook(host_path);
}

// The command line as one text: arguments in order, each holding a blank
// enclosed in double quotes, separated by single blanks.
void log_program_args(int32_t argc, char** argv) {
  uint64_t capacity = static_cast<uint64_t>(argc);
  char* text = static_cast<char*>(gen_calloc_hook(capacity, 1));
  uint64_t length = 0;
  for (int32_t i = 0; i < argc && argv[i] != nullptr; ++i) {
    const char* arg = argv[i];
    const uint64_t arg_length = std::strlen(arg);
    // The argument, two quotes and the blank after it.
    if (length + arg_length + 3 > capacity) {
      while (length + arg_length + 3 > capacity) capacity *= 2;
      text = static_cast<char*>(gen_realloc_hook(text, static_cast<int64_t>(capacity)));
    }
    const bool quote = std::strchr(arg, ' ') != nullptr;
    if (quote) text[length++] = '"';
    std::memcpy(text + length, arg, arg_length);
    length += arg_length;
    if (quote) text[length++] = '"';
    text[length++] = ' ';
  }
  // The last blank becomes the terminator.
  text[length - 1] = '\0';
  KestoLog_message("PROGRAM_ARGS", text);
  gen_free_hook(text);
}

}  // namespace

void gen_init(int32_t* argc, char*** argv, int extra, int viewpathing_mode) {
  char** vector = argv != nullptr ? *argv : nullptr;
  common_init(argc, vector, extra, viewpathing_mode);
  if (GSwitch_Get(&KestoLogArgsOnStartup) && argc != nullptr && *argc > 0 && vector != nullptr &&
      vector[0] != nullptr && vector[0][0] != '\0') {
    log_program_args(*argc, vector);
  }
}

void gen_init_from_path(const char* path, int extra, int viewpathing_mode) {
  // A vector of its own: the switch initialisation may remove its entry, and
  // the copy is released from here either way.
  char* copy = gen_strdup(path);
  char* vector[2] = {copy, nullptr};
  int32_t count = 1;
  common_init(&count, vector, extra, viewpathing_mode);
  gen_free_hook(copy);
}

void gen_destruct() {
  destruct_log("gen_destruct: entered");
  if (destructed) {
    destruct_log("gen_destruct: returning early");
    return;
  }
  destructed = true;
  destruct_log("gen_destruct: calling gen_destruct_tvk");
  gen_destruct_tvk();
  destruct_log("gen_destruct: returned from gen_destruct_tvk");
  if (socket_startup_result == 0) {
    destruct_log("gen_destruct: calling WSACleanup");
    gen_init_os_socket_cleanup();
    destruct_log("gen_destruct: returned from WSACleanup");
  }
  gen_free_root_list();
  vp_free();
  destruct_log("gen_destruct: returning");
}

const char* gen_get_program_name() { return program_name; }

const char* gen_set_program_name(const char* name) {
  // Copy first: the new name may be the stored one.
  char* copy = gen_strdup(name);
  gen_free_hook(program_name);
  program_name = copy;
  return program_name;
}

const char* gen_get_program_path() { return program_path; }

void gen_set_thread_data_obtained() { thread_data_obtained = true; }

void gen_init_hook(const char*, int) {}

void gen_destruct_tvk() {}

const char* gen_get_product_stamp() { return get_version_stamp(0); }

void gen_init_reset_for_tests() {
  gen_free_hook(program_path);
  program_path = nullptr;
  socket_startup_result = -1;
  switches_initialised = false;
  thread_data_obtained = false;
  destructed = false;
}
