// Child processes and pipes: UTPipeHandle, the owner of one pipe end or file
// handle; pipe pairs; starting a child whose standard input, output and error
// are pipes of the caller (with extra environment variables that take
// the place of inherited ones); starting a shell-style command whose
// output goes to a stream or a log file; the process id behind a process
// handle, and termination.
//
// A process handle is a signed 32-bit value (the pid on POSIX); -1 means none,
// and a handle of 0 or less is never terminated. Windows uses named pipes
// opened for overlapped I/O; POSIX uses close-on-exec pipes that the child
// gets on its descriptors 0, 1 and 2.
#pragma once

#include <cstdint>
#include <cstdio>

class UTStringList;

// The platform's handle of a pipe end or file (a descriptor on POSIX).
enum class UTOsHandle : intptr_t {};

class UTPipeHandle {
 public:
  // Wraps a runtime descriptor; the OS handle is the descriptor's.
  UTPipeHandle(int32_t descriptor, bool borrowed);
  // Wraps an OS handle, making a binary-mode runtime descriptor for it
  // (fd stays -1 when that fails).
  UTPipeHandle(UTOsHandle handle, bool borrowed);
  // Closes the handle exactly once unless borrowed.
  ~UTPipeHandle();
  UTPipeHandle(const UTPipeHandle&) = delete;
  UTPipeHandle& operator=(const UTPipeHandle&) = delete;

  bool isOpen() const { return open_; }
  // True when a read would not block (bytes wait, or the other end is gone).
  bool hasInput() const;
  // One read of at most size - 1 bytes, NUL-terminated; false when closed,
  // for a size of 0 or less, or on failure (which closes the handle for use).
  bool read(int32_t* count, char* buffer, int32_t size);
  // Writes the whole length, waiting for room while the pipe is full;
  // *count receives the length. False when closed or on failure.
  bool write(int32_t* count, const void* data, int32_t length);
  // True when a write would not wait (there is room, or the reader is gone).
  bool canWrite() const;
  int32_t fd() const { return fd_; }
  intptr_t osHandle() const { return handle_; }
  UTPipeHandle* markClosed() {
    open_ = false;
    return this;
  }
  UTPipeHandle* setBorrowed() {
    borrowed_ = true;
    return this;
  }

 private:
  int32_t fd_ = -1;
  bool borrowed_ = false;
  bool open_ = true;
  intptr_t handle_ = -1;
};

// "\\\\.\\pipe\\TVKproc_<pid>_<counter>_<tick>": the name of a pipe pair.
char* ut_pipe_name(int32_t pid, int32_t counter, int32_t tick);
// The name for the next pipe pair of this process (the counter starts at 0).
char* ut_next_pipe_name();

// A pipe whose server end only writes and whose client end only reads;
// both are set to -1 (all bits) first and on failure.
void ut_create_pipe_pair(intptr_t* server_end, intptr_t* client_end);

// The environment block of a child: "name=value" NUL-terminated pairs in list
// order, then the inherited block (old_length bytes up to and including the
// NUL of its last string) without its entries of the added names (compared
// without case when ignore_case is set, as Windows does), then a final NUL.
// *length_out receives the size.
char* ut_build_environment_block(const UTStringList* names, const UTStringList* values,
                                 const char* old_block, int64_t old_length, bool ignore_case,
                                 int64_t* length_out);

// Starts argv (null-terminated; argc is not used) with pipes for the streams
// whose out-parameter is given. merge_stderr sends the child's error output
// to its standard output (and sets *err_out to null). argv0_prefixed: the
// first element carries a one-character marker before the program.
bool ut_spawn_redirected(char** argv, int32_t argc, const char* directory, int32_t* process_out,
                         UTPipeHandle** in_out, UTPipeHandle** out_out, UTPipeHandle** err_out,
                         bool merge_stderr, bool argv0_prefixed, const UTStringList* names,
                         const UTStringList* values);
bool ut_spawn_redirected_command(const char* command_line, int32_t* process_out,
                                 UTPipeHandle** in_out, UTPipeHandle** out_out,
                                 UTPipeHandle** err_out, bool merge_stderr, const char* directory);
// A shell-style command whose standard output and error go to stream when
// asked. A working directory holding ';' is refused: it would end the "cd"
// prefix and start a command of its own.
bool ut_spawn_to_stream(const char* command, int32_t* process_out, UTPipeHandle** in_out,
                        bool stdout_to_stream, bool stderr_to_stream, FILE* stream, bool unbuffered,
                        const char* directory);
// The same to a file opened for appending (null: this process's standard output).
bool ut_spawn_to_file(const char* command, int32_t* process_out, UTPipeHandle** in_out,
                      bool stdout_to_file, bool stderr_to_file, const char* file_name,
                      bool unbuffered, const char* directory);

// The process id behind a handle, 0 when it cannot be had.
int32_t ut_get_process_id(int32_t process);
// Terminates the process so that it reads as failed (exit code 1 on Windows,
// 128 + the signal on POSIX); false for a handle of 0 or less.
bool ut_terminate_process(int32_t process);
