// Documents, shell execute and child waits: the command of the user's
// default HTML browser (read through a replaceable registry reader) and a
// document opened with it, a file or address opened through the shell's
// "open" action, and waits for child processes by handle with a time limit,
// a warning when a child does not end in time and an optional termination,
// all traced on the log category "ut_waitpid".
#pragma once

#include <cstdint>

// Reads the default (unnamed) value of a key under the classes root into
// buffer (at most capacity - 1 bytes, always terminated); with
// plain_string_only, only a plain string value counts. False on failure.
using UTRegistryReader = bool (*)(const char* key, char* buffer, int32_t capacity, bool plain_string_only);
// Null puts the platform's reader back (Windows: the registry; POSIX has
// none and always fails).
void ut_set_registry_reader(UTRegistryReader reader);

// "Error: Could not read Windows registry to find the default HTML browser."
extern const char* const ut_browser_registry_error;

// New strings; null on failure, with *error_text (when given) set to the
// static error text. The further arguments are accepted and not used.
char* ut_default_browser_command(const char* unused, const char** error_text);
// The command with the document in place of its first "%1" (or after a
// blank when it has none), unchanged and as one argument: in double quotes
// of its own where the command does not quote it. Null (error text left
// alone) for a document that quotes cannot hold: one with a double quote or
// the command's own enclosing quote, or one that ends in a backslash.
char* ut_browser_command_line(const char* document, const char** error_text, const char* unused);
// Starts the browser and leaves it running (POSIX: not as a child of ours, so
// that nothing has to wait for it).
bool ut_open_in_default_browser(const char* document, const char** error_text, const char* unused);
// The shell's "open" action on a file or address (POSIX: xdg-open, no shell,
// started as the browser is).
bool ut_shell_open(const char* target, const char* unused1 = nullptr, const char* unused2 = nullptr);

// Called just before a child that did not end in time is terminated.
using UTKillCallback = void (*)(int32_t process, const char* name);

struct UTChildRecord {
  int32_t process;
  const char* name;  // may be null
  bool done;         // the wait for this child is settled
};

// True when settled (ended, terminated, or another wait result); false when
// it timed out and no termination was asked for.
bool ut_wait_for_child(int32_t process, const char* name, int32_t timeout_ms, bool warn_if_no_exit,
                       bool kill_if_no_exit, UTKillCallback kill_callback);
void ut_wait_for_children(int32_t count, UTChildRecord* children, int32_t timeout_ms,
                          bool warn_if_no_exit, bool kill_if_no_exit);
// Judges one wait result: 0 ended, 258 timed out, anything else settles it.
bool ut_wait_check_result(int32_t process, const char* name, int32_t result, int32_t timeout_ms,
                          bool warn, bool kill, UTKillCallback kill_callback);
// The program name, or "TORVA" when none is set.
const char* ut_program_display_name();
