// Windows side of the lock child: there is no fork.
#include "lock_child_os.h"

int lock_and_fork(const char*, const char*) { return 100; }
