// The platform calls behind gen_progdir (internal).
#pragma once

#include <cstdint>

// The character that separates the elements of PATH.
char progdir_os_path_list_separator();
// New string naming the host executable's file, or null.
char* progdir_os_host_executable();
// The login name into buffer (capacity with the terminator); false when the
// platform gives none or it does not fit.
bool progdir_os_user_name(char* buffer, int32_t capacity);
// The platform's per-user application-data directory, or null: a new string.
char* progdir_os_app_data_dir();
// The short host name into buffer; false on failure.
bool progdir_os_short_host_name(char* buffer, int32_t capacity);
// The official name of a host from the host database into buffer; false
// when there is none.
bool progdir_os_official_host_name(const char* name, char* buffer, int32_t capacity);
// New string naming the operating system.
char* progdir_os_system_name();
// The current directory into buffer; false on failure.
bool progdir_os_current_dir(char* buffer, int32_t capacity);
