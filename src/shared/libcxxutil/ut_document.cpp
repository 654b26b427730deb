// Documents in the default browser, shell open, and child waits.
#include "shared/libcxxutil/ut_document.h"

#include <cstdio>
#include <cstring>

#include "shared/gen_format.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgeninit.h"
#include "shared/libcxxutil/ut_document_os.h"
#include "shared/libcxxutil/ut_pipe.h"
#include "shared/libcxxutil/ut_tvklog.h"

namespace {

constexpr const char* kCategory = "ut_waitpid";
// Both the size told to the reader and the size of the array it fills, so a buffer given to
// read_value must be at least this long.
constexpr int32_t kValueBuffer = 4097;
constexpr int32_t kWaitObject0 = 0;
constexpr int32_t kWaitTimeout = 258;

// Null selects the platform's own reader, ut_os_read_registry.
UTRegistryReader g_reader = nullptr;

bool read_value(const char* key, char* buffer, bool plain_string_only) {
  UTRegistryReader reader = g_reader != nullptr ? g_reader : ut_os_read_registry;
  return reader(key, buffer, kValueBuffer, plain_string_only);
}

const char* shown(const char* name) { return name != nullptr ? name : "(null)"; }
const char* yes_no(bool flag) { return flag ? "true" : "false"; }

// The quote character open just before end, as the command-line splitter
// reads the command (a backslash shields the next character): 0 for none.
char quote_open_at(const char* command, const char* end) {
  // For the command "C:\b.exe" "%1" scanned up to the marker, the first pair of quotes opens and
  // closes, the backslash skips the b, and the quote before %1 is still open, so the result is a
  // double quote.
  char open = 0;
  for (const char* p = command; p < end; ++p) {
    if (*p == '\\' && p + 1 < end) {
      ++p;
    } else if (open == 0 && (*p == '"' || *p == '\'')) {
      // Reached only while no quote is open, so a single quote inside double quotes is plain text,
      // and the other way round.
      open = *p;
    } else if (*p == open) {
      open = 0;
    }
  }
  return open;
}

// Whether the document can stand between quotes as one argument, unchanged:
// not with a double quote (which no Windows file name holds) or the quote
// that encloses it, which would end it early, nor with a backslash at its
// end, which would hide the closing quote.
bool fits_in_quotes(const char* document, char quote) {
  const size_t n = std::strlen(document);
  // The test for 0 is needed because strchr finds the terminating NUL when asked for 0, which
  // would refuse every document.
  if (std::strchr(document, '"') != nullptr || (quote != 0 && std::strchr(document, quote) != nullptr)) {
    return false;
  }
  return n == 0 || document[n - 1] != '\\';
}

}  // namespace

const char* const ut_browser_registry_error =
    "Error: Could not read Windows registry to find the default HTML browser.";

void ut_set_registry_reader(UTRegistryReader reader) { g_reader = reader; }

// Looks up twice: the value under .html names a class, and that class's open command is the
// result. The caller releases the returned string with gen_free_hook; error_text is written only
// on failure.
char* ut_default_browser_command(const char*, const char** error_text) {
  char value[kValueBuffer] = {};
  bool ok = read_value(".html", value, true);
  if (ok) {
    // The key is a separate heap string, so the second read may overwrite value, from which it was
    // built.
    char* key = gen_asprintf("%s\\shell\\open\\command", value);
    ok = read_value(key, value, false);
    gen_free_hook(key);
  }
  if (!ok) {
    if (error_text != nullptr) *error_text = ut_browser_registry_error;
    return nullptr;
  }
  return gen_strdup(value);
}

// Returns a heap string the caller frees, or null. Null has two causes: no browser command, which
// sets error_text, or a document that can't be quoted, which leaves error_text as it was.
char* ut_browser_command_line(const char* document, const char** error_text, const char*) {
  char* command = ut_default_browser_command(nullptr, error_text);
  if (command == nullptr) return nullptr;
  if (document == nullptr) document = "";
  // Only the first %1 is replaced; a later one stays in the line as text.
  const char* marker = std::strstr(command, "%1");
  // The document goes in as it is; where the command leaves it unquoted it
  // gets double quotes of its own.
  const char open = quote_open_at(command, marker != nullptr ? marker : command + std::strlen(command));
  // An empty document gets no quotes, so it adds no empty argument to the command.
  const char* quote = open == 0 && document[0] != '\0' ? "\"" : "";
  char* line = nullptr;
  if (!fits_in_quotes(document, open)) {
    line = nullptr;
  } else if (marker != nullptr) {
    // With the command app.exe %1 -n the marker is at offset 8, so the first 8 characters are
    // copied, then "a.html" in quotes, then the rest from offset 10: app.exe "a.html" -n.
    line = gen_asprintf("%.*s%s%s%s%s", static_cast<int32_t>(marker - command), command, quote, document, quote,
                        marker + 2);
  } else if (document[0] != '\0') {
    line = gen_asprintf("%s %s%s%s", command, quote, document, quote);
  } else {
    line = gen_strdup(command);
  }
  gen_free_hook(command);
  return line;
}

// False covers both a line that could not be built and a browser that did not start; only a failed
// registry lookup sets error_text.
bool ut_open_in_default_browser(const char* document, const char** error_text, const char* unused) {
  char* line = ut_browser_command_line(document, error_text, unused);
  if (line == nullptr) return false;
  const bool started = ut_os_start_browser(line);
  gen_free_hook(line);
  return started;
}

bool ut_shell_open(const char* target, const char*, const char*) {
  return target != nullptr && ut_os_shell_open(target);
}

const char* ut_program_display_name() {
  const char* name = gen_get_program_name();
  return name != nullptr ? name : "TORVA";
}

// True means the caller has nothing more to wait for: the child exited, was told to terminate, or
// could not be waited for. False is returned only for a time-out without kill.
bool ut_wait_check_result(int32_t process, const char* name, int32_t result, int32_t timeout_ms,
                          bool warn, bool kill, UTKillCallback kill_callback) {
  if (result == kWaitObject0) {
    KestoLog_printf(kCategory, "%s (handle=%d) exited", shown(name), process);
    return true;
  }
  if (result == kWaitTimeout) {
    if (warn) {
      char* line = gen_asprintf("%s: %s (handle=%d) took more than %d msecs to shut down%s\n",
                                ut_program_display_name(), shown(name), process, timeout_ms,
                                kill ? ", terminating process" : "");
      std::fputs(line, stderr);
      std::fflush(stderr);
      KestoLog_message(kCategory, line);
      gen_free_hook(line);
    }
    if (!kill) return false;
    // The callback runs before the termination, while the process has not yet been ended by this
    // function.
    if (kill_callback != nullptr) kill_callback(process, name);
    KestoLog_printf(kCategory, "TerminateProcess(%d)", process);
    ut_terminate_process(process);
    return true;
  }
  // Any other result, such as the -1 used for handles of 0 or less, counts as done and neither
  // warns nor kills.
  KestoLog_printf(kCategory, "%s (handle=%d) wait returned %d", shown(name), process, result);
  return true;
}

bool ut_wait_for_child(int32_t process, const char* name, int32_t timeout_ms, bool warn_if_no_exit,
                       bool kill_if_no_exit, UTKillCallback kill_callback) {
  KestoLog_printf(kCategory, "ut_wait_for_child: pid=%d,name='%s', timeout=%d, warn_if_no_exit=%s, kill_if_no_exit=%s",
                  process, shown(name), timeout_ms, yes_no(warn_if_no_exit), yes_no(kill_if_no_exit));
  // A handle of 0 or less is never waited for: the wait counts as failed.
  const int32_t result = process > 0 ? ut_os_wait_single(process, timeout_ms) : -1;
  return ut_wait_check_result(process, name != nullptr ? name : "", result, timeout_ms, warn_if_no_exit,
                              kill_if_no_exit, kill_callback);
}

// Waits for the children one after another, and the time-out applies to each: three hanging
// children at 1000 ms can take about 3000 ms. A null array is skipped whatever the count.
void ut_wait_for_children(int32_t count, UTChildRecord* children, int32_t timeout_ms,
                          bool warn_if_no_exit, bool kill_if_no_exit) {
  KestoLog_printf(kCategory, "ut_wait_for_children: num_children=%d,timeout=%d,warn_if_no_exit=%s,kill_if_no_exit=%s",
                  count, timeout_ms, yes_no(warn_if_no_exit), yes_no(kill_if_no_exit));
  for (int32_t i = 0; i < count && children != nullptr; ++i) {
    UTChildRecord& child = children[i];
    KestoLog_printf(kCategory, "ut_wait_for_children: WaitForSingleObject(%d,%d)", child.process, timeout_ms);
    const int32_t result = child.process > 0 ? ut_os_wait_single(child.process, timeout_ms) : -1;
    KestoLog_printf(kCategory, "ut_wait_for_children: WaitForSingleObject(%d,%d) returns %d", child.process,
                    timeout_ms, result);
    // No kill callback is passed, so a child that overruns is terminated without notice to the
    // caller.
    if (ut_wait_check_result(child.process, child.name, result, timeout_ms, warn_if_no_exit, kill_if_no_exit,
                             nullptr)) {
      // The flag is only set here, not cleared, so the caller has to initialise it to tell which
      // children are still running.
      child.done = true;
    }
  }
}
