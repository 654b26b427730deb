// The platform calls behind gen_tempname (internal).
#pragma once

#include <cstdint>
#include <cstdio>

int32_t tempname_os_process_id();
// The platform's own temporary directory when it can be used, or null.
const char* tempname_os_default_temp_dir();
// One attempt at an exclusive create from a template ending in six 'X': the
// descriptor; -1 when the create failed (another attempt may succeed); -2
// when no name could be made from the template.
int tempname_os_mkstemp_once(char* name_template);
FILE* tempname_os_fdopen(int fd, const char* mode);
void tempname_os_close(int fd);
