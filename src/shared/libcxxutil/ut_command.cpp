// The process runner: settings, start, waits, input, lines, and the free
// functions on top of it. The wait step itself is the platform's
// (ut_command_posix.cpp / ut_command_win32.cpp).
#include "shared/libcxxutil/ut_command.h"

#include <cstring>

#include "shared/gen_dir.h"
#include "shared/gen_format.h"
#include "shared/gen_path.h"
#include "shared/gen_progdir.h"
#include "shared/gen_spawn.h"
#include "shared/gen_spawn_os.h"
#include "shared/genout.h"
#include "shared/indconfig.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"
#include "shared/libcxxutil/ut_clock.h"
#include "shared/libcxxutil/ut_cmdline.h"
#include "shared/libcxxutil/ut_pipe_os.h"
#include "shared/libcxxutil/ut_string.h"
#include "shared/libcxxutil/ut_stringlist.h"

namespace {

// The longest step, in milliseconds, that wait() and writeStdin() ask for before they look at the
// run again.
constexpr int32_t kSlice = 1000;
// How long the destructor waits for a child it terminated (milliseconds).
constexpr uint32_t kReapAfterKill = 2000;
// A pipe buffer's size: at most what one write of the child's input sends.
constexpr int32_t kInputPiece = 4096;

#define UT_ASSERT(condition) gen_assert((condition), #condition, __FILE__, __LINE__, 0)

// Returns a block the caller frees, with one byte more than the data for a terminator. When there
// is no text it returns null and leaves *length untouched, so callers set it beforehand.
char* copyText(const MarshalBuffer* text, int32_t* length) {
  if (text == nullptr || text->begin == nullptr) return nullptr;
  const int32_t n = text->dataLength();
  auto* copy = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(n) + 1, 1));
  std::memcpy(copy, text->begin, static_cast<size_t>(n));
  if (length != nullptr) *length = n;
  return copy;
}

// An empty function the busy wait calls through a pointer the compiler cannot see through.
void idle() {}
void (*volatile g_idle)() = idle;

}  // namespace

// ---- construction and settings -------------------------------------------------------

UTCommand::UTCommand(const char* command_line) {
  // Escapes are not decoded, so the backslashes of a Windows path survive: c:\temp does not turn
  // into a tab and "emp".
  if (command_line != nullptr) _argv = ut_split_command_line(command_line, &_argc, false, false);
}

UTCommand::UTCommand(const char* const* argv, int32_t count) {
  UT_ASSERT(argv != NULL);
  if (argv == nullptr) return;
  // A count of -1 says that the array ends with a null entry, and its length is measured here.
  if (count == -1) {
    count = 0;
    while (argv[count] != nullptr) ++count;
  }
  _argv = ut_copy_argv(argv, count);
  _argc = count;
}

// The order matters: a running child is terminated or waited for first, then releaseRun() collects
// reads and closes the pipes, and only after that are the buffers freed that those reads fill.
UTCommand::~UTCommand() {
  if (_kill_on_destroy && _is_executing && _child_pid != -1) {
    ut_terminate_process(_child_pid);
    // Waited for right away, so that it does not stay behind as a zombie.
    int32_t code = 0;
    gen_wait_processes(&code, false, kReapAfterKill, &_child_pid, 1);
  }
  if (_wait_on_destroy) wait(-1);
  releaseRun();
  gen_free_hook(_stdout_buf);
  gen_free_hook(_stderr_buf);
  ut_free_argv(_argv);
  gen_free_hook(_working_dir);
  delete _stdout_text;
  delete _stderr_text;
  delete _env_names;
  delete _env_values;
}

// Gives up the child and the pipes but keeps the argument vector and the settings, so the runner
// can start again. It is also called when nothing has been started, and so has to cope with null
// handles and a child of -1.
void UTCommand::releaseRun() {
  // Outstanding reads write into the buffers: collect them before freeing.
  finishReads();
  closeReadState();
  // Neither -1 nor 0 stands for a process that could be closed.
  if (_child_pid != -1 && _child_pid != 0) ut_os_close_process(_child_pid);
  _child_pid = -1;
  _is_executing = false;
  _wait_mask = 0;
  UT_ASSERT(_stderr_handle != _stdout_handle || _stderr_handle == nullptr);
  delete _stdin_handle;
  delete _stdout_handle;
  // Compared first, so that one handle shared by both outputs would not be deleted twice.
  if (_stderr_handle != _stdout_handle) delete _stderr_handle;
  _stdin_handle = _stdout_handle = _stderr_handle = nullptr;
  _stdin_os = _stdout_os = _stderr_os = -1;
}

// Null text leaves the runner without a vector and with a count of -1; start() then returns false.
void UTCommand::setCommandLine(const char* text) {
  ut_free_argv(_argv);
  _argv = nullptr;
  _argc = -1;
  if (text != nullptr) _argv = ut_split_command_line(text, &_argc, false, false);
}

void UTCommand::setArgv(const char* const* argv, int32_t count) {
  UT_ASSERT(count >= 0);
  // The old vector is freed before the new one is copied, so argv must not be the runner's own
  // vector as returned by argv().
  ut_free_argv(_argv);
  _argv = ut_copy_argv(argv, count < 0 ? 0 : count);
  _argc = count < 0 ? 0 : count;
}

void UTCommand::appendArg(const char* text) { insertArg(text, _argv != nullptr ? _argc : 0); }

void UTCommand::insertArg(const char* text, int32_t index) {
  if (text == nullptr) return;
  // A runner without a vector gets an empty one, in which index 0 is the only position that
  // ut_argv_insert accepts.
  if (_argv == nullptr) {
    _argv = ut_copy_argv(nullptr, 0);
    _argc = 0;
  }
  ut_argv_insert(&_argv, &_argc, index, text);
}

void UTCommand::replaceArg(const char* text, int32_t index) {
  if (text == nullptr || _argv == nullptr || index < 0 || index >= _argc) return;
  gen_free_hook(_argv[index]);
  _argv[index] = gen_strdup(text);
}

// Switching on twice keeps the text gathered so far; switching off deletes it, together with what
// stdoutText() pointed to.
void UTCommand::setCollectStdout(bool on) {
  _collect_stdout = on;
  if (on && _stdout_text == nullptr) _stdout_text = new MarshalBuffer();
  if (!on) {
    delete _stdout_text;
    _stdout_text = nullptr;
  }
}

void UTCommand::setCollectStderr(bool on) {
  _collect_stderr = on;
  if (on) {
    // Collecting and merging stderr exclude each other, and the later request wins. Switching
    // collection off leaves the merge flag alone, which setMergeStderr() relies on.
    _merge_stderr = false;
    if (_stderr_text == nullptr) _stderr_text = new MarshalBuffer();
  } else {
    delete _stderr_text;
    _stderr_text = nullptr;
  }
}

void UTCommand::setMergeStderr(bool on) {
  _merge_stderr = on;
  if (on) setCollectStderr(false);
}

void UTCommand::setWorkingDirectory(const char* text) {
  gen_free_hook(_working_dir);
  _working_dir = gen_strdup(text);
}

void UTCommand::addEnvironment(const char* name, const char* value) {
  // The two lists run in parallel, the value at the same position as its name. They are created
  // together, so testing one is enough.
  if (_env_names == nullptr) {
    _env_names = new UTStringList();
    _env_values = new UTStringList();
  }
  _env_names->append(name);
  _env_values->append(value);
}

// ---- queries ---------------------------------------------------------------------------

char** UTCommand::argv(int32_t* count) const {
  // The caller sees the runner's own vector, not a copy; setting, inserting or removing the
  // arguments later may free it.
  if (count != nullptr) *count = _argc;
  return _argv;
}

const char* UTCommand::program() const { return _argv != nullptr ? _argv[0] : nullptr; }

int32_t UTCommand::getChildId(bool as_process_id) const {
  // _child_pid holds what the spawn handed out, which ut_get_process_id turns into a process id.
  // Without a child the raw 0 or -1 comes back.
  if (as_process_id && _child_pid != 0 && _child_pid != -1) return ut_get_process_id(_child_pid);
  return _child_pid;
}

// Meant for a finished run, after wait() has returned true. An unknown status gives a warning and
// 0, so 0 alone does not prove that the program succeeded.
int32_t UTCommand::exitStatus() const {
  UT_ASSERT(!_is_executing);
  UT_ASSERT(_child_pid == -1);
  if (_exit_known) return _exit_status;
  gen_warning("Unable to get exit status of program");
  return 0;
}

int32_t UTCommand::exitCode() const {
  UT_ASSERT(!_is_executing);
  UT_ASSERT(_child_pid == -1);
  if (_exit_known) return _exit_code;
  gen_warning("Unable to get exit status of program");
  return 0;
}

const char* UTCommand::stdoutText(int32_t* length) const {
  UT_ASSERT(_collect_stdout);
  // The text stays in the runner's buffer, so the pointer should not be kept across further steps;
  // copyStdout() gives a block of the caller's own.
  if (length != nullptr) *length = _stdout_text != nullptr ? _stdout_text->dataLength() : 0;
  return _stdout_text != nullptr ? reinterpret_cast<const char*>(_stdout_text->begin) : nullptr;
}

const char* UTCommand::stderrText(int32_t* length) const {
  UT_ASSERT(_collect_stderr);
  if (length != nullptr) *length = _stderr_text != nullptr ? _stderr_text->dataLength() : 0;
  return _stderr_text != nullptr ? reinterpret_cast<const char*>(_stderr_text->begin) : nullptr;
}

char* UTCommand::copyStdout(int32_t* length) const { return copyText(_stdout_text, length); }
char* UTCommand::copyStderr(int32_t* length) const { return copyText(_stderr_text, length); }

// ---- running ----------------------------------------------------------------------------

bool UTCommand::start() {
  if (_argv == nullptr || _argv[0] == nullptr) return false;
  // The ".exe" is added to a copy, so argv() and program() go on showing the name the caller gave.
  char** argv = ut_copy_argv(_argv, _argc < 0 ? 0 : _argc);
  // The ".exe" default is the Windows convention only.
  if (gen_os_spawn_windows_rules && gen_get_extension(argv[0]) == nullptr) {
    char* named = gen_asprintf("%s.exe", argv[0]);
    gen_free_hook(argv[0]);
    argv[0] = named;
  }
  if (_add_library_path) {
    // With _argv0_prefixed the first character of argv[0] is a mark and not part of the name:
    // "-sh" is looked up as "sh".
    const char* program = _argv0_prefixed && _argv[0][0] != '\0' ? _argv[0] + 1 : _argv[0];
    char* found = gen_path_is_absolute(program) ? nullptr : gen_find_program(program, false, true);
    char* dir = gen_dirname(found != nullptr ? found : program);
    gen_free_hook(found);
    if (dir != nullptr && dir[0] != '\0') {
      const char* old = gen_getenv("LD_LIBRARY_PATH", nullptr);
      // The program's directory goes last, so directories already listed are searched first:
      // "/a:/b" and "/c" give "/a:/b:/c".
      char* value = old != nullptr ? gen_asprintf("%s:%s", old, dir) : gen_strdup(dir);
      addEnvironment("LD_LIBRARY_PATH", value);
      gen_free_hook(value);
    }
    gen_free_hook(dir);
  }
  // A runner started again first gives up what its earlier run left.
  releaseRun();
  const int saved_quote = gen_quote_ampersand;
  // This setting is global, so the caller's value is put back directly after the spawn.
  gen_quote_ampersand = _no_quote_ampersand ? 0 : 1;
  // Cleared before the spawn, so that a failed start cannot report the exit status of an earlier
  // run.
  _exit_known = false;
  _exit_status = _exit_code = -1;
  _is_executing = ut_spawn_redirected(argv, _argc, _working_dir, &_child_pid,
                                      _create_stdin ? &_stdin_handle : nullptr,
                                      _collect_stdout ? &_stdout_handle : nullptr,
                                      _collect_stderr ? &_stderr_handle : nullptr, _merge_stderr,
                                      _argv0_prefixed, _env_names, _env_values);
  gen_quote_ampersand = saved_quote;
  if (_is_executing) {
    // The mask holds what keeps the run open: 8 for every started child, 2 and 4 for collected
    // stdout and stderr, and 1 while writeStdin() is sending. With both outputs collected it
    // begins at 8 + 2 + 4 = 14.
    _wait_mask = 8;
    if (_stdin_handle != nullptr) _stdin_os = _stdin_handle->osHandle();
    if (_collect_stdout && _stdout_handle != nullptr) {
      _wait_mask |= 2;
      _stdout_os = _stdout_handle->osHandle();
    }
    if (_collect_stderr && _stderr_handle != nullptr) {
      _wait_mask |= 4;
      _stderr_os = _stderr_handle->osHandle();
    }
    openReadState();
  } else {
    _child_pid = -1;
  }
  ut_free_argv(argv);
  return _is_executing;
}

void UTCommand::finishedStep() {
  // The run ends only when no bit is left, so a child that has exited still counts as executing
  // while its output is being drained. The pipe handles stay until releaseRun().
  if (_wait_mask != 0) return;
  if (_child_pid != -1 && _child_pid != 0) ut_os_close_process(_child_pid);
  _is_executing = false;
  _child_pid = -1;
}

// True says that a pump was made, not that the child is still running. The first call after the
// end of the run collects the remaining reads and returns false, which is what stops the loops
// built on it.
bool UTCommand::step(int32_t milliseconds) {
  if (_is_executing && _child_pid != -1) {
    pump(milliseconds);
    return true;
  }
  finishReads();
  return false;
}

bool UTCommand::wait(int32_t milliseconds) {
  // False means here that nothing is running, and at the end of the method that the time ran out.
  if (!_is_executing || _child_pid == -1) return false;
  if (milliseconds < 0) {
    while (step(kSlice)) {
    }
    return true;
  }
  const int32_t start = ut_tick_count_ms();
  int32_t slice = milliseconds < kSlice ? milliseconds : kSlice;
  while (step(slice)) {
    // The unsigned difference stays right when the tick count wraps: from 0x7FFFFFFF to 0x80000001
    // is 2 ms.
    const int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>(ut_tick_count_ms()) - static_cast<uint32_t>(start));
    if (elapsed >= milliseconds) break;
    // The rest of the time, capped at one slice. With full-length steps, wait(2500) uses 1000,
    // 1000 and 500.
    slice = milliseconds - elapsed;
    if (slice > kSlice) slice = kSlice;
    if (slice < 0) slice = 0;
  }
  // One more look without waiting, for a child that ended just as the limit was reached.
  step(0);
  if (!_is_executing) {
    finishReads();
    return true;
  }
  return false;
}

bool UTCommand::kill() {
  if (_is_executing && _child_pid != -1) {
    // This only requests the end. The runner counts as executing until later steps have seen the
    // child finish, so a wait() should follow.
    ut_terminate_process(_child_pid);
    return true;
  }
  return false;
}

bool UTCommand::writeStdin(const void* data, int32_t length) {
  if (_stdin_handle == nullptr || data == nullptr || length < 0) return false;
  const auto* bytes = static_cast<const char*>(data);
  int32_t feeds = 0;
  // Each line feed is sent as a carriage return and a line feed, and the count sizes the copy
  // exactly: "a\nb\n" grows from 4 bytes to 6.
  for (int32_t i = 0; i < length; ++i) feeds += bytes[i] == '\n';
  char* copy = nullptr;
  if (feeds > 0) {
    copy = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(length) + feeds, 1));
    int32_t o = 0;
    for (int32_t i = 0; i < length; ++i) {
      if (bytes[i] == '\n') copy[o++] = '\r';
      copy[o++] = bytes[i];
    }
    bytes = copy;
    length += feeds;
  }
  // Bit 1 keeps finishedStep() from closing the run in the middle of the write.
  _wait_mask |= 1;
  // In pieces that a pipe with room takes at once, with the child's output
  // drained while the pipe has none: a child that answers its input would
  // otherwise fill its output pipe and stop reading.
  while (length > 0) {
    bool room = true;
    // step() doubles as the check on the child: once the run is over it returns false, room turns
    // false and the write is given up.
    while (!_stdin_handle->canWrite() && (room = step(kSlice))) {
    }
    int32_t written = 0;
    if (!room || !_stdin_handle->write(&written, bytes, length < kInputPiece ? length : kInputPiece)) break;
    // A write may take less than was offered, so the position moves by what was really written.
    bytes += written;
    length -= written;
  }
  _wait_mask &= ~1;
  gen_free_hook(copy);
  return length == 0;
}

bool UTCommand::writeStdinString(const char* text) {
  return text != nullptr && writeStdin(text, static_cast<int32_t>(std::strlen(text)));
}

char* UTCommand::readLine(int32_t milliseconds, bool from_stdout) {
  MarshalBuffer* text = textOf(from_stdout);
  UT_ASSERT(text != nullptr);
  if (text == nullptr) return nullptr;
  // A line that is already buffered is returned at once, without a step.
  if (char* line = text->getLine(false)) return line;
  // 0 and -1 have no deadline: 0 allows a single step, and -1 goes on until a line arrives or the
  // run ends.
  const bool limited = milliseconds != 0 && milliseconds != -1;
  const int32_t deadline = limited ? ut_tick_count_ms() + milliseconds : 0;
  char* line = nullptr;
  int32_t t = milliseconds;
  while (line == nullptr && step(t)) {
    if (limited) {
      t = static_cast<int32_t>(static_cast<uint32_t>(deadline) - static_cast<uint32_t>(ut_tick_count_ms()));
      if (t < 0) t = 0;
    }
    line = text->getLine(false);
    // A remaining time of 0 ends the loop only after the buffer has been looked at once more.
    if (line != nullptr || t == 0) break;
  }
  // The step that returned false may have collected the last output, so the buffer is asked again.
  return line != nullptr ? line : text->getLine(false);
}

char* UTCommand::pollLine(int32_t milliseconds, bool from_stdout) {
  MarshalBuffer* text = textOf(from_stdout);
  UT_ASSERT(text != nullptr);
  if (text == nullptr) return nullptr;
  if (char* line = text->getLine(false)) return line;
  step(milliseconds);
  // The second step does not wait; it picks up what arrived during the first.
  step(0);
  return text->getLine(true);
}

void UTCommand::compactOutput() {
  if (_stdout_text != nullptr) _stdout_text->discardConsumed();
  if (_stderr_text != nullptr) _stderr_text->discardConsumed();
}

// ---- free functions ----------------------------------------------------------------------

bool ut_run_command(const char* command_line, char** stdout_text, char** stderr_text,
                    int32_t* stdout_length, int32_t* stderr_length, int32_t* exit_status) {
  UTCommand command(command_line);
  if (stdout_text != nullptr) command.setCollectStdout(true);
  if (stderr_text != nullptr) command.setCollectStderr(true);
  // On failure the output arguments are not written, so callers set them beforehand, as
  // ut_run_and_capture() does with null.
  if (!command.start() || !command.wait(-1)) return false;
  if (exit_status != nullptr) *exit_status = command.exitStatus();
  int32_t length = 0;
  if (stdout_text != nullptr) {
    *stdout_text = command.copyStdout(&length);
    if (stdout_length != nullptr) *stdout_length = *stdout_text != nullptr ? length : 0;
  }
  if (stderr_text != nullptr) {
    length = 0;
    *stderr_text = command.copyStderr(&length);
    if (stderr_length != nullptr) *stderr_length = *stderr_text != nullptr ? length : 0;
  }
  return true;
}

bool ut_run_and_capture(UTString* result, const char* command_line, bool want_stdout,
                        bool want_stderr, bool* stderr_seen, int32_t* exit_status) {
  char* out = nullptr;
  char* err = nullptr;
  const bool ok = ut_run_command(command_line, want_stdout ? &out : nullptr, want_stderr ? &err : nullptr,
                                 nullptr, nullptr, exit_status);
  // Empty output counts as none, so stderr_seen reports actual text and not just that stderr was
  // collected.
  const bool take_err = err != nullptr && err[0] != '\0';
  const bool take_out = out != nullptr && out[0] != '\0';
  if (stderr_seen != nullptr) *stderr_seen = take_err;
  if (result != nullptr) {
    if (!take_err && !take_out) {
      result->assignCString(nullptr);
    } else {
      // Error text comes first whatever the order in which the child wrote: "E" on stderr and "O"
      // on stdout give "EO".
      char* joined = gen_asprintf("%s%s", take_err ? err : "", take_out ? out : "");
      result->assignCString(joined);
      gen_free_hook(joined);
    }
  }
  gen_free_hook(out);
  gen_free_hook(err);
  return ok;
}

bool ut_launch_debugger(int32_t process_id, const char* executable, const char* options) {
  char* program = nullptr;
  if (executable != nullptr) {
    program = gen_strdup(executable);
  } else {
    program = gen_path_resolve(gen_getinstalldir(4), "../win64-ide/torva.exe");
    // A directory in its place cannot start; a missing file fails at the start.
    if (program == nullptr || gen_file_exists(program) == 0) {
      gen_free_hook(program);
      return false;
    }
  }
  // The process id goes last, as the argument of the -P that ends the default options; a caller's
  // own options must likewise end where an id can follow.
  char* line = gen_asprintf("%s %s %d", program, options != nullptr ? options : "-sr_private -nosplash -P",
                            process_id);
  gen_free_hook(program);
  auto* command = new UTCommand(line);
  gen_free_hook(line);
  // The runner is deleted right after the start, and the debugger has to outlive it.
  command->setKillOnDestroy(false);
  const bool started = command->start();
  delete command;
  if (!started) return false;
  // Only a process that is to be debugged itself pauses here; for another process the function
  // returns at once.
  if (process_id == gen_getpid()) {
    // Time for the debugger to attach.
    gen_sleep(1);
    // The counter is unsigned because the limit, 2415919103, is beyond a signed 32-bit value.
    for (uint32_t i = 0; i < 0x8FFFFFFFu; ++i) g_idle();
  }
  return true;
}

bool ut_launch_debugger_on_self(const char* executable, const char* options) {
  return ut_launch_debugger(gen_getpid(), executable, options);
}
