// The platform calls behind gen_viewpath (internal). Each is one call of the
// runtime on a name that is not null; retries and viewpathing live above.
#pragma once

#include <cstdio>

int vp_os_open(const char* path, int flags, int mode);
FILE* vp_os_fopen(const char* path, const char* mode);
FILE* vp_os_freopen(const char* path, const char* mode, FILE* stream);
int vp_os_creat(const char* path, int mode);
int vp_os_access(const char* path, int mode);
int vp_os_chdir(const char* path);
int vp_os_unlink(const char* path);
int vp_os_close(int fd);
// The flag that opens a descriptor untranslated (0 where there is no
// translation).
int vp_os_binary_flag();
// New string holding the runtime's current directory, or null.
char* vp_os_getcwd();
// Sets or clears inheritance of the system handle behind the descriptor;
// nothing for a descriptor without a handle.
void vp_os_set_fd_inherit(int fd, bool inherit);
