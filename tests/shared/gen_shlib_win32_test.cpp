// The loader's texts on Windows come from the system's message table for the
// recorded code: compared here with the table's text for the expected code.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "shared/gen_shlib.h"
#include "support/temp_dir.h"

namespace {

// Compares the loader's error texts with the system's message table and checks that a close really
// unloads the library. system_text passes no arguments, so inserts are left unexpanded, and a code
// without a text yields a placeholder with its number, which keeps a mismatch readable.
std::string system_text(DWORD code) {
  char buffer[100] = {};
  DWORD written = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                 MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
  return written != 0 ? std::string(buffer) : "<no text for " + std::to_string(code) + ">";
}

TEST(SharedLibraryWin32, ErrorTextsNameTheCodes) {
  test_support::TempDir dir;
  EXPECT_EQ(tvk_open_shared_library(dir.join("absent.dll").c_str(), 0), nullptr);
  EXPECT_EQ(gen_shared_library_error(), system_text(ERROR_MOD_NOT_FOUND));  // 126
  // The read above consumed code 126, so this one gives the text for 0.
  EXPECT_EQ(gen_shared_library_error(), system_text(0));

  void* handle = tvk_open_shared_library(LPC2K_SHLIB_FIXTURE, 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(tvk_get_shared_library_func_ptr(handle, "no_such_symbol"), nullptr);
  EXPECT_EQ(gen_shared_library_error(), system_text(ERROR_PROC_NOT_FOUND));  // 127
  EXPECT_TRUE(gen_close_shared_library(handle));

  EXPECT_FALSE(gen_close_shared_library(nullptr));
  EXPECT_EQ(gen_shared_library_error(), system_text(ERROR_INVALID_HANDLE));
}

TEST(SharedLibraryWin32, CloseReleasesTheLibrary) {
  void* handle = tvk_open_shared_library(LPC2K_SHLIB_FIXTURE, 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(gen_close_shared_library(handle));
  // GetModuleHandleA finds only modules already loaded and adds no reference, so null here means
  // the close dropped the last one.
  EXPECT_EQ(GetModuleHandleA(LPC2K_SHLIB_FIXTURE), nullptr) << "still loaded";
}

}  // namespace
