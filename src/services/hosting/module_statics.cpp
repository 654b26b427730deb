// Every object the module builds at load lives here, so that their order is
// the order of this file: C++ only fixes the order of initialisation within
// one translation unit.
#include "services/hosting/module_statics.h"

#include "services/flash/lpc2k_server.h"
#include "shared/libcxxutil/ut_logspam.h"

namespace {
// Constant-initialised, so it reads false until the marker below has run,
// whatever order other translation units are built in.
bool g_module_load_flag = false;

struct ModuleLoadMarker {
  ModuleLoadMarker() { g_module_load_flag = true; }
};
}  // namespace

// 1. The load flag.
namespace {
ModuleLoadMarker moduleLoadMarker;
}  // namespace

// 2. The service factory: the LPC2000 flash service "lpc2kFlash_so", which
//    registers itself in the factory list; its destruction runs at exit.
LPC2KFlash_ServiceFactory lpc2kFlashServiceFactory;

// 3. The log-statistics timer. With ReportTVKLogStats on it creates the
//    process-wide event loop and registers itself there; its destruction runs
//    at exit.
TVKLogStatsTimerListener logStatsListener;

TVKLogStatsTimerListener* module_log_stats_listener() { return &logStatsListener; }

bool module_load_flag() { return g_module_load_flag; }

void module_set_load_flag_for_tests(bool value) { g_module_load_flag = value; }
