// Routes the test host's misuse reports into the running test's failures.
#include <gtest/gtest.h>

#include "test_host.h"

namespace {

void report(const std::string& text) { ADD_FAILURE() << text; }

const bool g_installed = (test_host::set_failure_reporter(&report), true);

}  // namespace
