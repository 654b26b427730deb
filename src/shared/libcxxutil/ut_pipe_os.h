// Inside ut_pipe and ut_command (internal): the platform side of pipes,
// child handles and process handles.
#pragma once

#include <cstdint>
#include <cstdio>

// Sets the runtime's default file translation to binary; returns the old
// setting for ut_os_restore_file_mode (nothing to do on POSIX).
int ut_os_set_binary_file_mode();
void ut_os_restore_file_mode(int old_mode);

// A pipe pair: the server end writes, the client end reads; neither is
// inheritable. False (both -1) on failure.
bool ut_os_create_pipe_pair(intptr_t* server_end, intptr_t* client_end);
// A pipe for one standard stream of a child: *caller_end stays with us,
// *child_end is the handle the child gets (inheritable on Windows). With
// child_reads the child reads (its standard input) and the caller's end does
// not block when the pipe is full.
bool ut_os_child_pipe(bool child_reads, intptr_t* caller_end, intptr_t* child_end);
// An anonymous 8192-byte input pipe: the caller's write end as a runtime
// descriptor and the child's read end as a handle to give it.
bool ut_os_stdin_pipe(int32_t* caller_fd, intptr_t* child_end);
// The handle a child gets for writing to stream, released afterwards with
// ut_os_release_stream_handle (on POSIX the stream's own descriptor, which
// stays open); -1 on failure.
intptr_t ut_os_stream_child_handle(FILE* stream);
void ut_os_release_stream_handle(intptr_t handle);
void ut_os_close_handle(intptr_t handle);

// Whether environment names compare without case (Windows) or exactly (POSIX).
extern const bool ut_os_environment_names_ignore_case;
// The current environment as one block of NUL-terminated strings ended by
// an empty one (new block); *length receives its size up to and including
// the NUL of its last string (0 and null when it cannot be read).
char* ut_os_environment_block(int64_t* length);

// UTPipeHandle's platform side.
int32_t ut_os_descriptor_for_handle(intptr_t handle);  // binary mode; -1 on failure
intptr_t ut_os_handle_of_descriptor(int32_t fd);
void ut_os_close_descriptor(int32_t fd);
bool ut_os_has_input(intptr_t handle);
bool ut_os_read(intptr_t handle, void* buffer, int32_t size, int32_t* count);
// Writes the whole length (false on failure, *count then what went out).
bool ut_os_write(intptr_t handle, const void* data, int32_t length, int32_t* count);
// True when a write would not wait: the pipe has room, or its reader is gone.
bool ut_os_can_write(intptr_t handle);

// Process handles.
int32_t ut_os_process_id(int32_t process);
void ut_os_close_process(int32_t process);
