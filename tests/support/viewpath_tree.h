// A two-node viewpath in a temporary directory for the viewpathing tests:
// "top" (node 0, the current directory while a test runs) over "base". The
// viewpath variables are cleared for the test and the layer is returned to
// its load-time state before and after, since that state is process-wide.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shared/gen_viewpath.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

class ViewpathTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    top_ = dir_.make_dir("top");
    base_ = dir_.make_dir("base");
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(top_);
    vp_reset_for_tests();
  }

  void TearDown() override {
    vp_reset_for_tests();
    std::filesystem::current_path(saved_cwd_);
  }

  // Names NVPATH (default "top;base") and selects mode.
  void activate(int mode, const std::string& nvpath = std::string()) {
    test_support::set_env("NVPATH", nvpath.empty() ? (top_ + ";" + base_).c_str() : nvpath.c_str());
    gen_viewpathing(mode);
  }

  // Back to the load-time state, so that a new activate reads the list again.
  void reset() { vp_reset_for_tests(); }

  std::string top(const std::string& name) const { return top_ + sep() + name; }
  std::string base(const std::string& name) const { return base_ + sep() + name; }
  static std::string sep() { return std::string(1, test_support::native_separator()); }
  static bool exists(const std::string& path) { return std::filesystem::exists(path); }

  test_support::TempDir dir_;
  std::string top_;
  std::string base_;
  std::filesystem::path saved_cwd_;
  test_support::ScopedEnv nvpath_{"NVPATH", nullptr};
  test_support::ScopedEnv nvsrpath_{"NVSRPATH", nullptr};
  test_support::ScopedEnv debug_{"TVK_VP_DEBUG", nullptr};
  test_support::ScopedEnv slow_{"TVK_VP_SLOW", nullptr};
  test_support::ScopedEnv off_{"TVK_VP_OFF", nullptr};
  test_support::ScopedEnv xsw_{"TVK_VP_XSW", nullptr};
};
