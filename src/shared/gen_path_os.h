// The platform's default separator character behind gen_path (internal).
#pragma once

// Constant-initialised, so it holds before any start-up code runs.
extern char gen_path_separator_char;
