// Every object the module builds at load lives here, so that their order is
// the order of this file: C++ only fixes the order of initialisation within
// one translation unit.
#include "services/hosting/module_statics.h"

#include "shared/libcxxutil/ut_logspam.h"

// 1. The load flag.
//    (Not yet here.)

// 2. The service factory.
//    (Not yet here.)

// 3. The log-statistics timer. With ReportTVKLogStats on it creates the
//    process-wide event loop and registers itself there; its destruction runs
//    at exit.
TVKLogStatsTimerListener logStatsListener;

TVKLogStatsTimerListener* module_log_stats_listener() { return &logStatsListener; }
