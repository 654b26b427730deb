// UTCommand: runs one child program and talks to it. It holds the argument
// vector and the start options, starts the child with pipes, feeds its
// standard input (LF sent as CR LF), collects its standard output and error
// into growing buffers (CR LF read as LF) while it runs, waits for it in
// slices of at most a second, and reports its exit status. A child counts as
// finished once it has exited and every collected pipe has reached its end,
// so a grandchild that holds the output pipe keeps it running.
//
// Also ut_run_command and ut_run_and_capture (run a command line to its end
// and return its output) and ut_launch_debugger (start the IDE as debugger
// of a process).
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_marshal.h"
#include "shared/libcxxutil/ut_pipe.h"

class UTString;
class UTStringList;

class UTCommand {
 public:
  // A command line, split at blanks outside quotes (null: no command yet).
  explicit UTCommand(const char* command_line);
  // A copy of the vector's first count entries (-1: up to its null entry).
  UTCommand(const char* const* argv, int32_t count);
  virtual ~UTCommand();
  UTCommand(const UTCommand&) = delete;
  UTCommand& operator=(const UTCommand&) = delete;

  // Settings, used by the next start.
  void setCommandLine(const char* text);
  void setArgv(const char* const* argv, int32_t count);
  void appendArg(const char* text);
  void insertArg(const char* text, int32_t index);
  void replaceArg(const char* text, int32_t index);
  void setKillOnDestroy(bool on) { _kill_on_destroy = on; }
  void setWaitOnDestroy(bool on) { _wait_on_destroy = on; }
  void setArgv0Prefixed(bool on) { _argv0_prefixed = on; }
  void setCreateStdin(bool on) { _create_stdin = on; }
  void setCollectStdout(bool on);
  void setCollectStderr(bool on);  // on: merging off
  void setMergeStderr(bool on);    // on: stderr collection off
  void setWorkingDirectory(const char* text);
  void setAddLibraryPath(bool on) { _add_library_path = on; }
  void setNoQuoteAmpersand(bool on) { _no_quote_ampersand = on; }
  void addEnvironment(const char* name, const char* value);

  // Queries.
  char** argv(int32_t* count) const;
  const char* program() const;
  UTPipeHandle* stdinHandle() const { return _stdin_handle; }
  UTPipeHandle* stdoutHandle() const { return _stdout_handle; }
  UTPipeHandle* stderrHandle() const { return _stderr_handle; }
  bool isRunning() const { return _is_executing; }
  int32_t getChildId(bool as_process_id) const;
  // Both require a finished child.
  int32_t exitStatus() const;
  int32_t exitCode() const;
  // All text collected so far (require collection).
  const char* stdoutText(int32_t* length) const;
  const char* stderrText(int32_t* length) const;
  // New NUL-terminated copies; null when nothing was ever collected.
  char* copyStdout(int32_t* length) const;
  char* copyStderr(int32_t* length) const;

  // Running.
  bool start();
  // True when the child and its pipes are finished (-1: no limit).
  bool wait(int32_t milliseconds);
  // One wait step while running (true), else collects outstanding reads (false).
  bool step(int32_t milliseconds);
  bool kill();
  bool writeStdin(const void* data, int32_t length);
  bool writeStdinString(const char* text);
  // The next complete line of collected output, waiting up to the time-out.
  char* readLine(int32_t milliseconds, bool from_stdout);
  char* readStdoutLine(int32_t milliseconds) { return readLine(milliseconds, true); }
  char* readStderrLine(int32_t milliseconds) { return readLine(milliseconds, false); }
  // The next line, or the unterminated rest once nothing more comes.
  char* pollStdoutLine(int32_t milliseconds) { return pollLine(milliseconds, true); }
  char* pollStderrLine(int32_t milliseconds) { return pollLine(milliseconds, false); }
  void stopPipeWaits() { _wait_mask &= ~(1 | 2 | 4); }
  void compactOutput();

 private:
  // Platform side (ut_command_posix.cpp / ut_command_win32.cpp).
  void pump(int32_t milliseconds);
  void finishReads();
  void openReadState();
  void closeReadState();

  char* pollLine(int32_t milliseconds, bool from_stdout);
  MarshalBuffer* textOf(bool from_stdout) const { return from_stdout ? _stdout_text : _stderr_text; }
  void finishedStep();
  // Frees the pipes, read state and process handle of the last run.
  void releaseRun();

  char** _argv = nullptr;
  int32_t _argc = -1;
  bool _merge_stderr = false;
  char* _working_dir = nullptr;
  bool _kill_on_destroy = true;
  bool _wait_on_destroy = false;
  bool _argv0_prefixed = false;
  bool _create_stdin = false;
  bool _collect_stdout = false;
  bool _collect_stderr = false;
  bool _add_library_path = false;
  int32_t _child_pid = -1;
  bool _is_executing = false;
  MarshalBuffer* _stdout_text = nullptr;
  MarshalBuffer* _stderr_text = nullptr;
  UTPipeHandle* _stdin_handle = nullptr;
  UTPipeHandle* _stdout_handle = nullptr;
  UTPipeHandle* _stderr_handle = nullptr;
  UTStringList* _env_names = nullptr;
  UTStringList* _env_values = nullptr;
  int32_t _wait_mask = 0;  // 1 input (while writing), 2 stdout, 4 stderr, 8 the process
  bool _exit_known = false;
  int32_t _exit_status = -1;
  int32_t _exit_code = -1;
  int32_t _pump_count = 0;
  intptr_t _stdin_os = -1;
  intptr_t _stdout_os = -1;
  intptr_t _stderr_os = -1;
  intptr_t _stdout_event = -1;
  intptr_t _stderr_event = -1;
  char* _stdout_buf = nullptr;
  char* _stderr_buf = nullptr;
  void* _stdout_ov = nullptr;  // the platform's overlapped read records
  void* _stderr_ov = nullptr;
  bool _stdout_pending = false;
  bool _stderr_pending = false;
  bool _no_quote_ampersand = false;
  intptr_t _process_wait = -1;  // POSIX: a descriptor that becomes readable when the child ends
};

// Runs the command line to its end, collecting the streams whose text
// out-parameter is given; true when it started and finished.
bool ut_run_command(const char* command_line, char** stdout_text, char** stderr_text,
                    int32_t* stdout_length, int32_t* stderr_length, int32_t* exit_status);
// *result becomes the error text followed by the output text (each when
// wanted and not empty); *stderr_seen tells whether error text was taken.
bool ut_run_and_capture(UTString* result, const char* command_line, bool want_stdout,
                        bool want_stderr, bool* stderr_seen, int32_t* exit_status);
// Starts "<executable> <options> <process id>" and leaves it running; for this
// process, waits a moment for the debugger to attach.
bool ut_launch_debugger(int32_t process_id, const char* executable, const char* options);
bool ut_launch_debugger_on_self(const char* executable, const char* options);
