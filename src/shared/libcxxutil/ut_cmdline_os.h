// Inside ut_cmdline (internal): creating the temporary command file.
#pragma once

#include <cstdio>

// Creates a new file that must not exist yet (no links followed), executable
// by its owner only where the platform has modes, opened for writing; null
// on failure.
FILE* ut_os_create_command_file(const char* path);
