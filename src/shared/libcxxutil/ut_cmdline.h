// Command lines and argument vectors for starting child processes: splitting
// a command line into words (blanks and tabs separate, double and single
// quotes group, backslashes escape, optionally decoded), copying, editing
// and releasing argument vectors, and building a command line for the
// platform's command interpreter, through a temporary command file when the
// command is too long for a process command line.
//
// An argument vector is a heap array of owned strings ending with a null
// entry. Editing operations take the addresses of the caller's vector and
// count and replace the array. Every block comes from the allocation hooks
// and is released through gen_free_hook (ut_free_argv for a vector).
#pragma once

#include <cstdint>

class UTStringList;

char** ut_copy_argv(const char* const* argv, int32_t n);
char** ut_split_command_line(const char* text, int32_t* count_out, bool dash_first,
                             bool decode_escapes);
// The words (escapes decoded) as a new list; null when there are none.
UTStringList* ut_split_command_line_to_list(const char* text, bool dash_first);
void ut_free_argv(char** argv);

// Out-of-range indexes and null texts change nothing.
void ut_argv_insert(char*** argv, int32_t* count, int32_t index, const char* text);
void ut_argv_insert_vector(char*** argv, int32_t* count, int32_t index, const char* const* texts);
void ut_argv_remove(char*** argv, int32_t* count, int32_t index);
bool ut_argv_remove_string(char*** argv, int32_t* count, const char* text);
// The value after the first entry equal to option (new string), removing
// both; null when absent or when the option stands last.
char* ut_argv_take_option(char*** argv, int32_t* count, const char* option);
// Replaces *text by "-" and the old text.
void ut_prefix_dash(char** text);

// More than 31999 characters do not fit a process command line.
bool ut_command_line_too_long(const char* text);
// The command run through the command interpreter: "<interpreter> /c <command>".
char* ut_cmd_exe_command(const char* command);
// Writes the command into a new temporary command file (created exclusively,
// never appended to a file that was there); returns its name and sets
// *command_line_out to the line that runs it. Null (and a null line) on
// failure. The caller removes the file and releases both strings.
char* ut_write_command_file(const char* command, char** command_line_out);
