// Processes of the base library: starting programs from a shell-style
// command string, a Windows command line or an argument vector (with the
// Windows quoting rules, ".exe" defaults, batch files (".bat", ".cmd") run
// through the command interpreter with its own quoting, a working directory,
// inherited standard handles and a hidden console), waiting for them, limiting this process's processor time, and
// "@@" argument files that carry long argument vectors.
//
// A process handle is a signed 32-bit value (the pid on POSIX); a handle of 0
// or less is never waited for. Standard handles are the platform's handles
// (descriptors on POSIX); -1 means none. New strings and vectors come from
// the allocation hooks and belong to the caller.
#pragma once

#include <cstdint>

// Quote an argument holding '&' in gen_spawn_argv; process-wide, on (1) at start.
extern int gen_quote_ampersand;

// Starting. Each answers 1 when the process was created, else 0, and sets
// *handle_out to the new process's handle (0 when creation failed).
int gen_create_process(const char* application, const char* command_line, const char* directory,
                       int32_t* handle_out, intptr_t std_in, intptr_t std_out, intptr_t std_err,
                       uint32_t creation_flags, const char* environment);
int gen_spawn_command(const char* command, int32_t* handle_out, intptr_t std_in,
                      intptr_t std_out, intptr_t std_err, uint32_t creation_flags);
int gen_spawn_argv(const char* program, const char* const* argv, const char* directory,
                   int32_t* handle_out, intptr_t std_in, intptr_t std_out, intptr_t std_err,
                   uint32_t creation_flags, const char* environment);
int gen_spawn_argv_in_dir(const char* program, const char* const* argv, const char* directory,
                          int32_t* handle_out, intptr_t std_in, intptr_t std_out,
                          intptr_t std_err, uint32_t creation_flags);
int gen_spawn_argv_simple(const char* program, const char* const* argv, int32_t* handle_out,
                          intptr_t std_in, intptr_t std_out, intptr_t std_err,
                          uint32_t creation_flags);
int gen_spawn_program(const char* program, int32_t* handle_out, intptr_t std_in,
                      intptr_t std_out, intptr_t std_err, uint32_t creation_flags);

// Starting and waiting: the exit status, or -1.
int gen_run_command_to_file(const char* command, const char* output_file);
int gen_spawn_cmdline(const char* command_line, const char* mode);  // 'q': no standard handles
int gen_spawn_cmdline_default(const char* command_line);

// Waits for one (or all) of count handles: the handle that ended, with its
// exit code in *exit_code_out; 0 on time-out; -1 on failure. A time-out of
// 0xFFFFFFFF waits without limit.
int32_t gen_wait_processes(int32_t* exit_code_out, bool wait_all, uint32_t timeout_ms,
                           const int32_t* handles, int32_t count);

// Replaces the running process by the program found along PATH; -1 when that fails.
int gen_execvp_quoted(const char* program, const char* const* argv);

// The system's own command interpreter: cmd.exe in the system32 directory
// of SYSTEMROOT, else of WINDIR, else of C:\windows (new string).
char* gen_system_command_interpreter();

// Quoting for a Windows command line.
char* gen_quote_arg(const char* arg);
char* gen_convert_single_quotes(const char* command);
int32_t gen_count_double_quotes(const char* s);

// Hide-console flag: a detached start gets a hidden console instead. Returns the old value.
int gen_set_hide_console(int value);
int gen_get_hide_console();

// Limits the user processor time of the running process; fatal (status 1) on failure.
void gen_set_cpu_time_limit(uint64_t seconds);

// "@@" argument files. A vector here is null-terminated.
// The vector with the argument at *index replaced by the lines of file
// (*index then designates the last inserted line, *count is updated), or null
// when the file cannot be read. The lines point into the text read.
char** gen_expand_atat_arg(const char* file, char** argv, int32_t* index, int32_t* count);
// argv with every "@@name" argument from entry 1 on expanded (argv itself when there is none).
char** gen_expand_atat_args(char** argv, int32_t count, int32_t* new_count);
// When the entries need at least limit bytes, writes them into a new argument
// file and leaves argv as the single entry "@@" and the file's name (a new
// string, returned as the result); otherwise returns limit and changes nothing.
intptr_t gen_write_atat_file(char** argv, int32_t limit);
