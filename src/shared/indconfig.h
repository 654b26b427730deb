// Installation and configuration directories: the install directories of the
// install types 2, 3 and 4 (from the program directory, moved by a redirect
// file), the directories derived from them (configuration, site defaults,
// targets, tools), the user's own configuration directories, the search for a
// configuration file from the most personal directory to the site defaults,
// and the rule that picks a configuration file's name inside one directory.
//
// Every directory is computed once and cached (library-owned); strings
// described as new belong to the caller (release with gen_free_hook). Type
// lists are arrays of install types ended by 0.
#pragma once

#include <cstdint>

const char* gen_host_platform_name();
int gen_use_host64_dir();
const char* gen_redirect_tools_var();
char* gen_read_tools_redirect(const char* dir, bool ignore_variable);

const char* gen_getinstalldir(int install_type);
char* gen_tool_path(const char* name, const char* dir, bool prefer_host64);
char* gen_progdir_file(const char* name);
const char* gen_getprogdir2();
const char* gen_progdir_program_file();
int gen_is_ide_install();
int gen_rtos_marker();
int gen_set_rtos_install_dir(const char* dir);

// User configuration: a null or empty dir is ignored.
void gen_set_user_config_dir(const char* dir);
// The error text, when asked for, is null or a new string.
const char* gen_user_config_dir(bool create, char** error_text);
const char* gen_user_versioned_config_dir(bool create, char** error_text);

const char* gen_install_config_dir4();
const char* gen_getinstallconfigdir(int install_type);
const char* gen_getsitedefaultconfigdir(int install_type);
const char* gen_site_defaults_dir(int install_type);
const char* gen_gettargetdir();

// Searches. Access modes: 0 existence, 2 write, 4 read, 1 read (a program
// also when named without ".exe").
int gen_config_access_ok(const char* path, int mode);
char* gen_find_in_install_dirs(const int* types, const char* name, int mode);
char* gen_find_config_file(const int* types, bool defaults_only, const char* name, int mode);
char* gen_find_config_file_in(const int* types, const char* dir, bool defaults_only,
                              const char* name, int mode);
char* gen_find_config_file_lists(const char* name, int mode, bool defaults_only,
                                 const char* const* extra, const char* const* extra_defaults,
                                 char** error_text);
char* gen_config_file_name(const char* dir, const char* name, bool fall_back, bool try_override);

void gen_reset_config_dirs();
void gen_noop_config();

// Test support: forgets every cache and warned-once flag of this unit.
void gen_config_reset_for_tests();
