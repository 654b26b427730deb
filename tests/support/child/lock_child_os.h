// The lock child's one mode that needs the platform: taking a lock and
// forking (see lock_child.cpp); defined in lock_child_posix.cpp and
// lock_child_win32.cpp.
#pragma once

// main's status for "lock_child fork PATH DIR"; 100 (no such mode) where
// there is no fork.
int lock_and_fork(const char* path, const char* dir);
