// Inside gen_spawn (internal): the pure command-line builders and the
// splitter that reads a Windows command line back, and the platform calls
// behind the unit. Other units of the library that handle child processes
// (pipes, termination) may use the platform calls too.
#pragma once

#include <cstdint>
#include <cstdio>

// Pure builders, the same on both platforms; tests drive them directly.
// windows_rules: the ".exe" default for program names and batch files run
// through comspec, the interpreter (a batch file without one is refused).

// gen_spawn_argv's command line (new string) and, in *application_out, the
// application to start (new string); null when the line cannot be built.
char* gen_build_argv_command_line(const char* program, const char* const* argv, bool windows_rules,
                                  const char* comspec, bool quote_ampersand,
                                  char** application_out);
// gen_spawn_command's reading of a command string: true with a new command
// line and a new working directory (null for none), false for an empty or
// malformed command.
bool gen_parse_spawn_command(const char* command, bool windows_rules, const char* comspec,
                             char** line_out, char** directory_out);
// A Windows command line split as the Microsoft C runtime splits it into its
// arguments: a new null-terminated vector of new strings, its length in *argc_out.
char** gen_split_windows_command_line(const char* line, int32_t* argc_out);
void gen_free_argv(char** argv);

// Platform side.
// True where program names default to ".exe" and batch files need the command interpreter.
extern const bool gen_os_spawn_windows_rules;

// Starts a process. With use_std_handles the child gets the three handles
// (-1: none, which POSIX makes /dev/null); otherwise it inherits ours.
int gen_os_create_process(const char* application, const char* command_line,
                          const char* directory, int32_t* handle_out, const intptr_t std_handles[3],
                          bool use_std_handles, uint32_t creation_flags, const char* environment,
                          bool hide_console);
// This process's standard handle 0, 1 or 2.
intptr_t gen_os_std_handle(int which);
// False when this process has no console (Windows); always true on POSIX.
bool gen_os_has_console();
// Opens (creating or truncating) an inheritable output file; -1 on failure.
intptr_t gen_os_open_output_file(const char* path);
void gen_os_close_handle(intptr_t handle);
// Waits without limit for the process and forgets its handle: the exit status, or -1.
int gen_os_wait_and_release(int32_t handle);
// The wait of gen_wait_processes on valid handles (count 1 to 64).
int32_t gen_os_wait_processes(int32_t* exit_code_out, bool wait_all, uint32_t timeout_ms,
                              const int32_t* handles, int32_t count);
// The exit code of a process: 259 while it runs. False when it cannot be read.
bool gen_os_process_exit_code(int32_t handle, int32_t* code_out);
// Ends the process with exit code code; false for a handle of 0 or less or on failure.
bool gen_os_terminate_process(int32_t handle, int32_t code);
int gen_os_execvp(const char* program, const char* const* argv);
void gen_os_set_cpu_time_limit(uint64_t seconds);
// Creates a new file that must not exist yet (no links followed, owner-only
// where the platform has modes), opened for writing text; null on failure.
FILE* gen_os_create_exclusive_text(const char* path);
