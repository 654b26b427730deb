// Inside ut_document (internal): the platform side.
#pragma once

#include <cstdint>

// The default registry reader (see UTRegistryReader).
bool ut_os_read_registry(const char* key, char* buffer, int32_t capacity, bool plain_string_only);
// Starts the browser's command line (split as the process runner splits a
// command line) and leaves it running; true when it started.
bool ut_os_start_browser(const char* command_line);
// The shell's open action; true on success.
bool ut_os_shell_open(const char* target);
// Waits up to timeout_ms for the process: 0 it ended, 258 timed out, else failed.
int32_t ut_os_wait_single(int32_t process, int32_t timeout_ms);
