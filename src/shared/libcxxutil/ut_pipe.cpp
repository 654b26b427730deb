// Child processes and pipes: the portable part.
#include "shared/libcxxutil/ut_pipe.h"

#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_number.h"
#include "shared/gen_spawn.h"
#include "shared/gen_spawn_os.h"
#include "shared/gen_viewpath.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"
#include "shared/libcxxutil/ut_clock.h"
#include "shared/libcxxutil/ut_cmdline.h"
#include "shared/libcxxutil/ut_pipe_os.h"
#include "shared/libcxxutil/ut_stringlist.h"

namespace {

// Starts child processes whose standard streams are pipes held by the caller, or whose output goes
// to a stream or log file. Each spawn function makes the ends it needs through the ut_os_ layer,
// passes the child's ends to the spawn call, and then gives up its own copies of them. The
// caller's ends are wrapped in UTPipeHandle objects, which from then on own the closing. A failure
// at any step skips the remaining steps and releases what was made so far. The counter here is the
// one piece of state this code keeps between calls.
int32_t g_pipe_counter = 0;

// True when the environment entry ("name=value") has one of the names. A
// Windows block also holds entries such as "=C:=C:\\dir", whose name begins
// with '='.
bool names_entry(const UTStringList* names, const char* entry, bool ignore_case) {
  // Searching from the second character lets the name keep its own leading '='. For "=C:=C:\\dir"
  // the name is "=C:" with n = 3. An entry without a separator, such as an empty one, matches no
  // name.
  const char* end = std::strchr(entry[0] == '=' ? entry + 1 : entry, '=');
  if (end == nullptr) return false;
  const size_t n = static_cast<size_t>(end - entry);
  for (const UTStringListNode* name = names->head; name != nullptr; name = name->next) {
    const char* text = name->string.c_str();
    // Equal lengths are required first because the comparison covers n characters only. Without
    // this, a longer list name such as "PATHEXT" would match the entry "PATH=...".
    if (std::strlen(text) != n) continue;
    if (ignore_case ? gen_strncasecmp(text, entry, static_cast<int64_t>(n)) == 0 : std::strncmp(text, entry, n) == 0) {
      return true;
    }
  }
  return false;
}

// Closes a handle made for a start once, and forgets it.
void close_once(intptr_t* handle) {
  // -1 marks "no handle", so closing an end that was never made, or closing it twice, does
  // nothing.
  if (*handle != -1) ut_os_close_handle(*handle);
  *handle = -1;
}

}  // namespace

// ---- UTPipeHandle ----------------------------------------------------------------

UTPipeHandle::UTPipeHandle(int32_t descriptor, bool borrowed)
    : fd_(descriptor), borrowed_(borrowed), handle_(ut_os_handle_of_descriptor(descriptor)) {}

UTPipeHandle::UTPipeHandle(UTOsHandle handle, bool borrowed)
    : borrowed_(borrowed), handle_(static_cast<intptr_t>(handle)) {
  // If no descriptor can be made, fd_ is -1 and the destructor closes handle_ directly.
  fd_ = ut_os_descriptor_for_handle(handle_);
}

UTPipeHandle::~UTPipeHandle() {
  if (borrowed_) return;
  // The descriptor owns the OS handle when there is one: one close for both.
  if (fd_ >= 0) {
    ut_os_close_descriptor(fd_);
  } else if (handle_ != -1) {
    ut_os_close_handle(handle_);
  }
}

// Neither this nor canWrite looks at open_, so either can still report true after a failed read or
// write. The next read or write then returns false.
bool UTPipeHandle::hasInput() const { return ut_os_has_input(handle_); }

bool UTPipeHandle::canWrite() const { return ut_os_can_write(handle_); }

// At the end of the data the POSIX read gives 0 bytes without an error, so this returns true with
// *count = 0. Callers have to tell that apart from failure.
bool UTPipeHandle::read(int32_t* count, char* buffer, int32_t size) {
  if (count != nullptr) *count = 0;
  if (!open_ || buffer == nullptr || size <= 0) return false;
  int32_t got = 0;
  // One byte is kept for the NUL. A size of 1 therefore reads nothing and gives an empty string
  // with a count of 0.
  if (size > 1 && !ut_os_read(handle_, buffer, size - 1, &got)) {
    // Only the flag changes; the descriptor stays allocated until the destructor runs.
    open_ = false;
    return false;
  }
  buffer[got] = '\0';
  if (count != nullptr) *count = got;
  return true;
}

// A negative length is written as 0 bytes. After a failure *count stays 0, even when part of the
// data had already gone out.
bool UTPipeHandle::write(int32_t* count, const void* data, int32_t length) {
  if (count != nullptr) *count = 0;
  if (!open_) return false;
  int32_t written = 0;
  // This can wait for the child to read. If the child is itself waiting on a full output pipe,
  // both sides stall, so a caller that also drains output should ask canWrite first and write
  // small pieces.
  if (!ut_os_write(handle_, data, length < 0 ? 0 : length, &written)) {
    open_ = false;
    return false;
  }
  if (count != nullptr) *count = written;
  return true;
}

// ---- pipe pairs -------------------------------------------------------------------

char* ut_pipe_name(int32_t pid, int32_t counter, int32_t tick) {
  // The doubled backslashes are C escapes: pid 12, counter 0 and tick 500 give
  // \\.\pipe\TVKproc_12_0_500.
  return gen_asprintf("\\\\.\\pipe\\TVKproc_%d_%d_%d", pid, counter, tick);
}

// The pid separates processes and the counter separates calls within one. The tick tells apart
// runs that were given the same pid.
char* ut_next_pipe_name() { return ut_pipe_name(gen_getpid(), g_pipe_counter++, ut_tick_count_ms()); }

void ut_create_pipe_pair(intptr_t* server_end, intptr_t* client_end) {
  *server_end = -1;
  *client_end = -1;
  if (!ut_os_create_pipe_pair(server_end, client_end)) {
    *server_end = -1;
    *client_end = -1;
  }
}

// ---- children with pipes ----------------------------------------------------------

char* ut_build_environment_block(const UTStringList* names, const UTStringList* values,
                                 const char* old_block, int64_t old_length, bool ignore_case,
                                 int64_t* length_out) {
  // Without an inherited block the result holds just the added pairs and the final NUL.
  if (old_block == nullptr || old_length < 0) old_length = 0;
  int64_t count = 0;
  const UTStringListNode* value = values != nullptr ? values->head : nullptr;
  for (const UTStringListNode* name = names->head; name != nullptr; name = name->next) {
    // The two extra bytes are the '=' and the NUL: "A" with "xy" takes 1 + 1 + 2 + 1 = 5. A name
    // beyond the end of the values list gets an empty value. The filling loop below must pair the
    // lists in the same way, since this sum sizes its target.
    count += static_cast<int64_t>(std::strlen(name->string.c_str())) + 1 +
             (value != nullptr ? static_cast<int64_t>(std::strlen(value->string.c_str())) : 0) + 1;
    if (value != nullptr) value = value->next;
  }
  const int64_t envc = count;
  // Room is reserved for the whole inherited block, although entries may be dropped, so count is
  // an upper bound and *length_out gives the size really used.
  count += old_length + 1;
  auto* block = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(count), 1));
  char* envp = block;
  value = values != nullptr ? values->head : nullptr;
  for (const UTStringListNode* name = names->head; name != nullptr; name = name->next) {
    const char* text = value != nullptr ? value->string.c_str() : "";
    const size_t n = std::strlen(name->string.c_str());
    std::memcpy(envp, name->string.c_str(), n);
    envp += n;
    *envp++ = '=';
    const size_t m = std::strlen(text);
    std::memcpy(envp, text, m);
    envp += m;
    *envp++ = '\0';
    if (value != nullptr) value = value->next;
  }
  // An inherited entry of an added name is left out: shells and the dynamic
  // loader take the last of two entries, so the added one would not win.
  int64_t kept = 0;
  // Walks the inherited block one entry at a time. With "A=1" and "B=2" inherited (8 bytes) and A
  // added, the first 4 bytes are skipped and kept ends as 4.
  for (int64_t at = 0; at < old_length;) {
    const char* entry = old_block + at;
    const int64_t size = static_cast<int64_t>(strnlen(entry, static_cast<size_t>(old_length - at))) + 1;
    if (!names_entry(names, entry, ignore_case)) {
      const int64_t n = at + size <= old_length ? size : old_length - at;
      std::memcpy(envp, entry, static_cast<size_t>(n));
      envp += n;
      kept += n;
    }
    at += size;
  }
  *envp++ = '\0';
  // Checks that both passes agree. Adding "A=9" to the example above gives 4 added bytes, 4 kept
  // and 1 final NUL, 9 in all.
  gen_assert((envp - block) == envc + kept + 1, "((envc + oldlen) - envp + 1) == count", __FILE__,
             __LINE__, 0);
  if (length_out != nullptr) *length_out = envp - block;
  return block;
}

bool ut_spawn_redirected(char** argv, int32_t, const char* directory, int32_t* process_out,
                         UTPipeHandle** in_out, UTPipeHandle** out_out, UTPipeHandle** err_out,
                         bool merge_stderr, bool argv0_prefixed, const UTStringList* names,
                         const UTStringList* values) {
  if (argv == nullptr || argv[0] == nullptr) return false;
  // Every return after this point has to restore the mode, on failure as well as on success.
  const int saved_mode = ut_os_set_binary_file_mode();
  // Each end is closed at most once, whichever way the call ends.
  intptr_t caller[3] = {-1, -1, -1};
  // Index 0 is input, 1 output and 2 error in both arrays. Entries of streams not asked for stay
  // -1.
  intptr_t child[3] = {-1, -1, -1};
  bool ok = true;
  if (in_out != nullptr) ok = ut_os_child_pipe(true, &caller[0], &child[0]);
  if (ok && out_out != nullptr) ok = ut_os_child_pipe(false, &caller[1], &child[1]);
  // Merging needs no third pipe, because the child's error output is given child[1], the same
  // handle as its output.
  const bool want_err = err_out != nullptr && !merge_stderr;
  if (ok && want_err) ok = ut_os_child_pipe(false, &caller[2], &child[2]);
  if (merge_stderr && err_out != nullptr) *err_out = nullptr;
  char* environment = nullptr;
  if (ok && names != nullptr && names->count > 0) {
    int64_t old_length = 0;
    char* old_block = ut_os_environment_block(&old_length);
    environment = ut_build_environment_block(names, values, old_block, old_length,
                                             ut_os_environment_names_ignore_case, nullptr);
    gen_free_hook(old_block);
  }
  int32_t process = -1;
  if (ok) {
    // Only the program name loses the marker: "-sh" starts "sh", while argv is passed on
    // unchanged.
    const char* program = argv0_prefixed && argv[0][0] != '\0' ? argv[0] + 1 : argv[0];
    const intptr_t err_handle = merge_stderr ? child[1] : child[2];
    ok = gen_spawn_argv(program, argv, directory, &process, child[0], child[1], err_handle, 8,
                        environment) != 0;
  }
  gen_free_hook(environment);
  // Our copies must go once the child has its own. A write end left open here would keep the
  // caller from ever seeing the end of the child's output.
  for (intptr_t& h : child) close_once(&h);
  if (!ok) {
    for (intptr_t& h : caller) close_once(&h);
    ut_os_restore_file_mode(saved_mode);
    return false;
  }
  if (process_out != nullptr) *process_out = process;
  UTPipeHandle** outs[3] = {in_out, out_out, want_err ? err_out : nullptr};
  for (int i = 0; i < 3; ++i) {
    // Ownership of caller[i] passes to the new object, so it must not be closed here afterwards.
    // The cast selects the constructor for OS handles.
    if (outs[i] != nullptr) *outs[i] = new UTPipeHandle(static_cast<UTOsHandle>(caller[i]), false);
  }
  ut_os_restore_file_mode(saved_mode);
  return true;
}

bool ut_spawn_redirected_command(const char* command_line, int32_t* process_out,
                                 UTPipeHandle** in_out, UTPipeHandle** out_out,
                                 UTPipeHandle** err_out, bool merge_stderr, const char* directory) {
  int32_t argc = 0;
  char** argv = ut_split_command_line(command_line, &argc, false, false);
  if (argv == nullptr) return false;
  // A command line that yields no words counts as a failure, and argv is still freed below.
  const bool ok = argc > 0 && ut_spawn_redirected(argv, argc, directory, process_out, in_out, out_out,
                                                  err_out, merge_stderr, false, nullptr, nullptr);
  ut_free_argv(argv);
  return ok;
}

// ---- shell-style commands to a stream ---------------------------------------------

bool ut_spawn_to_stream(const char* command, int32_t* process_out, UTPipeHandle** in_out,
                        bool stdout_to_stream, bool stderr_to_stream, FILE* stream, bool unbuffered,
                        const char* directory) {
  if (stream == nullptr || command == nullptr || command[0] == '\0') return false;
  const bool in_directory = directory != nullptr && directory[0] != '\0';
  if (in_directory && std::strchr(directory, ';') != nullptr) return false;
  if (unbuffered) std::setvbuf(stream, nullptr, _IONBF, 0);
  // What the stream holds goes out before the child writes behind it.
  std::fflush(stream);
  int32_t in_fd = -1;
  intptr_t child_in = -1;
  intptr_t child_out = -1;
  intptr_t child_err = -1;
  bool ok = true;
  if (in_out != nullptr) ok = ut_os_stdin_pipe(&in_fd, &child_in);
  // Output and error each get a handle of their own, released separately after the start.
  if (ok && stdout_to_stream) ok = (child_out = ut_os_stream_child_handle(stream)) != -1;
  if (ok && stderr_to_stream) ok = (child_err = ut_os_stream_child_handle(stream)) != -1;
  int32_t process = -1;
  if (ok) {
    const int old_hide = gen_set_hide_console(1);
    char* line = nullptr;
    // Quoting keeps a directory with spaces as one argument. For /tmp/a, which needs no quotes,
    // and "make" the line is "cd /tmp/a ; make".
    if (in_directory) {
      char* quoted = gen_quote_if_needed(directory, true);
      line = gen_asprintf("cd %s ; %s", quoted, command);
      gen_free_hook(quoted);
    } else {
      line = gen_strdup(command);
    }
    ok = gen_spawn_command(line, &process, child_in, child_out, child_err, 8) != 0;
    gen_free_hook(line);
    // The previous console setting returns whether or not the start worked.
    gen_set_hide_console(old_hide);
  }
  // With the read end still open here, writing to a child that has gone would fill the pipe
  // instead of failing.
  close_once(&child_in);
  if (child_out != -1) ut_os_release_stream_handle(child_out);
  if (child_err != -1) ut_os_release_stream_handle(child_err);
  if (!ok) {
    if (in_fd >= 0) ut_os_close_descriptor(in_fd);
    return false;
  }
  if (process_out != nullptr) *process_out = process;
  // in_fd is a runtime descriptor, so this uses the descriptor constructor, unlike
  // ut_spawn_redirected.
  if (in_out != nullptr) *in_out = new UTPipeHandle(in_fd, false);
  return true;
}

bool ut_spawn_to_file(const char* command, int32_t* process_out, UTPipeHandle** in_out,
                      bool stdout_to_file, bool stderr_to_file, const char* file_name,
                      bool unbuffered, const char* directory) {
  FILE* stream = stdout;
  if (file_name != nullptr) {
    stream = V_fopen(file_name, "at+");
    if (stream == nullptr) return false;
    // The child writes through the shared file position, which Windows'
    // emulated append mode leaves at the start: put it at the end.
    std::fseek(stream, 0, SEEK_END);
  }
  const bool ok = ut_spawn_to_stream(command, process_out, in_out, stdout_to_file, stderr_to_file,
                                     stream, unbuffered, directory);
  // The child has its own handle to the file by now, so closing ours does not cut off its output.
  // Standard output is not ours to close.
  if (file_name != nullptr) std::fclose(stream);
  return ok;
}

// ---- process handles ---------------------------------------------------------------

int32_t ut_get_process_id(int32_t process) { return process > 0 ? ut_os_process_id(process) : 0; }

bool ut_terminate_process(int32_t process) {
  // -1 is the Windows pseudo-handle of this process, and kill(-1) reaches every process.
  if (process <= 0) return false;
  return gen_os_terminate_process(process, 1);
}
