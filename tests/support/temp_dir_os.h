// Platform side of the scoped temporary directories (temp_dir_posix.cpp,
// temp_dir_win32.cpp); native_separator and remove_tree are declared in
// temp_dir.h.
#pragma once

#include <string>

namespace test_support {

// A new empty directory under the system's temporary directory; "" on failure.
std::string make_unique_temp_dir();
// Creates one directory whose parent exists.
bool make_one_dir(const std::string& dir);

}  // namespace test_support
