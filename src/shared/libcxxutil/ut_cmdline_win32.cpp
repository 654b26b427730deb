#include "shared/gen_spawn_os.h"
#include "shared/libcxxutil/ut_cmdline_os.h"

// CREATE_NEW refuses a name that exists; Windows has no mode bits to set.
FILE* ut_os_create_command_file(const char* path) { return gen_os_create_exclusive_text(path); }
