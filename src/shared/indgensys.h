// Host queries of the base library: environment variables, full path names,
// the root test for drive and network-share roots, and the cached current
// directory.
//
// Strings described as new belong to the caller, who releases them with
// gen_free_hook.
#pragma once

#include <cstdint>

// The variable's value when it is set and non-empty, else default_value.
// Names compare as the platform does (case-sensitively on POSIX).
const char* gen_getenv(const char* name, const char* default_value);

// New full path of name. A name the platform cannot resolve, or whose full
// form needs more than 1023 characters, comes back as an unchanged copy;
// null gives null. A drive letter at the start of the result is upper-cased.
char* gen_full_path(const char* name);

// 1 when the first length characters of text are a drive root ("C:",
// "C:\\") or a network share root ("\\\\server\\share", with or without one
// trailing separator).
int gen_is_root_dir(const char* text, int32_t length);

// Forgets the cached current directory, so that the next query asks the
// platform again; called after every change of directory.
void gen_reset_cwd();
