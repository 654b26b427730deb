// The loader's texts on POSIX are the dynamic loader's own, captured at the
// failure: compared here with what the loader says for the same failure.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "shared/gen_shlib.h"
#include "support/temp_dir.h"

namespace {

// The buffer holds 99 characters and the NUL.
std::string cut(const char* text) { return std::string(text != nullptr ? text : "<none>").substr(0, 99); }

TEST(SharedLibraryPosix, ErrorTextsAreTheLoadersOwn) {
  test_support::TempDir dir;
  const std::string absent = dir.join("absent.so");
  const std::string long_name = dir.join(std::string(150, 'n') + ".so");
  for (const std::string& name : {absent, long_name}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
    const std::string reference = cut(dlerror());
    EXPECT_EQ(tvk_open_shared_library(name.c_str(), 0), nullptr);
    EXPECT_EQ(gen_shared_library_error(), reference);
  }

  void* handle = tvk_open_shared_library(LPC2K_SHLIB_FIXTURE, 0);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(dlsym(handle, "no_such_symbol"), nullptr);
  const std::string reference = cut(dlerror());
  EXPECT_EQ(tvk_get_shared_library_func_ptr(handle, "no_such_symbol"), nullptr);
  EXPECT_EQ(gen_shared_library_error(), reference);

  // The text is kept from the failure itself: a later call into the loader
  // that clears the loader's own report does not lose it.
  EXPECT_EQ(tvk_get_shared_library_func_ptr(handle, "no_such_symbol"), nullptr);
  dlerror();
  EXPECT_EQ(gen_shared_library_error(), reference);
  EXPECT_TRUE(gen_close_shared_library(handle));
}

TEST(SharedLibraryPosix, BackslashesInTheNameLoad) {
  std::string name = LPC2K_SHLIB_FIXTURE;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  void* handle = tvk_open_shared_library(name.c_str(), 0);
  ASSERT_NE(handle, nullptr) << gen_shared_library_error();
  EXPECT_TRUE(gen_close_shared_library(handle));
}

TEST(SharedLibraryPosix, CloseReleasesTheLibrary) {
  void* handle = tvk_open_shared_library(LPC2K_SHLIB_FIXTURE, 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(gen_close_shared_library(handle));
  EXPECT_EQ(dlopen(LPC2K_SHLIB_FIXTURE, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
}

}  // namespace
