// Platform half of module initialisation: memory priority, sockets, the
// runtime's default file mode and the path separator of the platform.
#pragma once

void gen_init_os_memory_priority();
// 0 when the sockets started.
int gen_init_os_socket_startup();
void gen_init_os_socket_cleanup();
void gen_init_os_binary_file_mode();
char gen_init_os_path_separator();
