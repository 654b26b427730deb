// Module initialisation on POSIX: there is no memory priority, no socket
// library to start and no text/binary file mode, so those steps do nothing;
// the separator the path functions insert is '/'.
#include "shared/indgeninit_os.h"

void gen_init_os_memory_priority() {}
// The sockets are always there; answering success keeps the shut-down
// sequence the same on both platforms.
int gen_init_os_socket_startup() { return 0; }
void gen_init_os_socket_cleanup() {}
void gen_init_os_binary_file_mode() {}
char gen_init_os_path_separator() { return '/'; }
