// The proxy's start-up options: "-connect_servicerouter" and the words that
// begin with "-sr_". One table names each option, whether it takes a value
// and what it records; the parser takes recognised words out of the vector.
#include <cstring>

#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/gen_largefile.h"
#include "shared/gen_path.h"
#include "shared/gen_progdir.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"
#include "shared/libcxxutil/ut_command.h"
#include "shared/stp_transport/stp_log.h"

namespace {

using Action = void (*)(ServiceRouter_Proxy* p, ServiceRouterSettings* s, const char* value,
                        bool* loggingTaken);

// One table row. The parser uses words both to choose between passing argv[i + 1] and null to act,
// and as the number of entries to take out. A row with words 2 must also set needsFollowing, since
// its value would otherwise be read past the last word.
struct OptionRow {
  const char* name;
  int32_t words;        // the option and its value (2) or the option alone (1)
  bool needsFollowing;  // recognised only when another word follows
  Action act;
};

// The end pointer is not asked for, so text after the digits goes unreported here, and the result
// is narrowed to 32 bits.
int32_t number(const char* text) { return static_cast<int32_t>(gen_strtoul(text, nullptr, 0)); }

// Log file names are kept absolute.
OwnedText absolute_name(const char* name) {
  // Both branches hand a new string to the OwnedText. A relative name is joined to the directory
  // current at parse time, so a later change of directory, such as the one msg_StartPlugin makes,
  // does not move the log.
  return OwnedText(gen_is_absolute_path(name) ? gen_full_path(name)
                                              : gen_path_resolve(gen_getcwd(), name));
}

// Cuts the value at every white-space character: n characters give n + 1
// entries, empty ones included.
CountedStringArray split_formats(const char* value) {
  // "a  b", with two spaces, counts 1 + 2 = 3 and gives "a", "" and "b"; an empty value gives one
  // empty entry.
  CountedStringArray formats;
  int32_t count = 1;
  for (const char* c = value; *c != '\0'; ++c)
    count += gen_isspace(static_cast<unsigned char>(*c)) ? 1 : 0;
  formats.count = count;
  // Sized by the first pass, so both passes must use the same white-space test or the second would
  // write outside the array.
  formats.data = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(count), sizeof(char*)));
  const char* start = value;
  int32_t at = 0;
  for (const char* c = value;; ++c) {
    // The terminator closes a piece just as a separator does, which stores the last piece before
    // the loop ends.
    if (*c == '\0' || gen_isspace(static_cast<unsigned char>(*c))) {
      formats.data[at++] = gen_strndup(start, static_cast<int64_t>(c - start));
      if (*c == '\0') break;
      start = c + 1;
    }
  }
  return formats;
}

// Shared by -sr_log_router and -sr_log_all. The first logging option of a parse wins, and -sr_log
// competes through the same flag.
void take_router_log(ServiceRouterSettings* s, const char* value, bool* taken,
                     const char* warning) {
  if (!*taken) {
    s->routerLogFile = absolute_name(value);
    *taken = true;
  } else {
    gen_warning(warning);
  }
  // Set even when the file name was ignored, so a refused option still asks for a private router.
  s->privateRouter = true;
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// Action. Names are compared whole, so a name that begins another, as -sr_debug begins
// -sr_debugger, needs no special place in the table.
const OptionRow kOptions[] = {
    {"-connect_servicerouter", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       // initializeSession reads this flag too: when it is set and no client start cookie was
       // given, the working directory is not sent to the router.
       s->routerGiven = true;
       s->routerPort = number(v);
     }},
    {"-sr_connect_servicerouter_host", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       s->routerGiven = true;
       s->routerHost.assign(v);
     }},
    {"-sr_connect_servicerouter_port", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       s->routerGiven = true;
       // Writes the same field as -connect_servicerouter, so the later of the two decides the
       // port.
       s->routerPort = number(v);
     }},
    {"-sr_log", 2, true,
     [](ServiceRouter_Proxy* p, ServiceRouterSettings*, const char* v, bool* taken) {
       // An ignored -sr_log still leaves the vector together with its value, because the parser
       // removes words whatever the action did.
       if (*taken) {
         gen_warning(
             "Not legal to specify multiple types of servicerouter logging. Ignoring -sr_log\n");
         return;
       }
       *taken = true;
       // Takes effect during parsing instead of being recorded in the settings, which is why
       // actions receive the proxy as well.
       p->openProxyLog(v);
     }},
    {"-sr_log_router", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool* taken) {
       take_router_log(s, v, taken,
                       "Not legal to specify multiple types of servicerouter logging. Ignoring "
                       "-sr_log_router\n");
     }},
    {"-sr_log_all", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool* taken) {
       take_router_log(s, v, taken,
                       "Not legal to specify multiple types of servicerouter logging. Ignoring "
                       "-sr_log_all\n");
     }},
    {"-sr_log_full_message", 1, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char*, bool*) {
       s->logFullMessage = true;
     }},
    {"-sr_log_router_internal", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       // Does not touch the shared logging flag, so it can be combined with any one of the other
       // log options.
       s->routerInternalLog = absolute_name(v);
       s->privateRouter = true;
     }},
    {"-sr_zone", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       s->zoneName.assign(v);
     }},
    {"-sr_client_start_cookie", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       s->clientStartCookie = number(v);
       // A flag of its own, because no cookie number, 0 included, is set aside to mean "not
       // given".
       s->clientStartCookieGiven = true;
     }},
    {"-sr_shared", 1, false,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char*, bool*) {
       // Options act in command-line order and the last one decides: "-sr_shared -sr_log_router f"
       // ends up private again.
       s->privateRouter = false;
     }},
    {"-sr_private", 1, false,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char*, bool*) {
       s->privateRouter = true;
     }},
    {"-sr_reuse", 1, false,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char*, bool*) {
       s->newRouter = false;
     }},
    {"-sr_new", 1, false,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char*, bool*) {
       s->newRouter = true;
     }},
    {"-sr_debug", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       s->debugPluginName.assign(v);
       s->privateRouter = true;
     }},
    {"-sr_stop_debug", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       s->stopDebug = true;
       // Shares the name field with -sr_debug, so the later name wins. stopDebug stays set either
       // way, and initializeSession sends its negation with the debug request.
       s->debugPluginName.assign(v);
     }},
    {"-sr_debugger", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       s->debugger.assign(v);
     }},
    {"-sr_debugger_opts", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       s->debuggerOptions.assign(v);
     }},
    {"-sr_debug_startup", 1, false,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char*, bool*) {
       s->debugStartup = true;
     }},
    {"-sr_debug_debugger", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       s->debugDebugger.assign(v);
     }},
    {"-sr_debug_debugger_opts", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       s->debugDebuggerOptions.assign(v);
     }},
    {"-sr_dir", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       s->routerDir.reset(gen_full_path(v));
     }},
    {"-sr_debug_format", 2, true,
     [](ServiceRouter_Proxy*, ServiceRouterSettings* s, const char* v, bool*) {
       // Hands the array built by split_formats over to the settings; initializeSession sends a
       // debug request when its count is above 0, even without a plugin name.
       s->debugFormats.reset(split_formats(v));
     }},
};

}  // namespace

// Edits the caller's vector in place. With {"prog", "-sr_zone", "z", "x"} and a count of 4, the
// match at i = 1 records "z", moves "x" to index 1, sets the count to 2 and writes null at index
// 2.
void ServiceRouter_Proxy::parseOptions(int32_t* argc, char** argv) {
  if (argc == nullptr || argv == nullptr) return;
  bool loggingTaken = false;
  // Index 0 is the program's name and is never examined.
  int32_t i = 1;
  while (i < *argc) {
    const char* word = argv[i];
    const OptionRow* row = nullptr;
    for (const OptionRow& r : kOptions) {
      // A null entry matches no row and stays where it is.
      if (word != nullptr && std::strcmp(word, r.name) == 0) {
        row = &r;
        break;
      }
    }
    // Words not recognised stay for the program's own parsing, as does a needsFollowing option in
    // last place. The following word is not inspected: "-sr_zone -sr_new" makes "-sr_new" the zone
    // name.
    if (row == nullptr || (row->needsFollowing && i + 1 >= *argc)) {
      ++i;
      continue;
    }
    // Must run before the shift below, which overwrites the slot the value is read from.
    row->act(this, &settings_, row->words == 2 ? argv[i + 1] : nullptr, &loggingTaken);
    // The option's words leave the vector; the word that moves into their
    // place is examined next.
    for (int32_t j = i; j + row->words < *argc; ++j) argv[j] = argv[j + row->words];
    *argc -= row->words;
    // Keeps the vector null-terminated; the count has just shrunk, so this index lies inside the
    // old vector.
    argv[*argc] = nullptr;
  }
  (void)checkOptions();
}

// Only reports combinations that have no effect together; it changes no setting, and parseOptions
// goes on whatever the result. Returns false when at least one warning was given.
bool ServiceRouter_Proxy::checkOptions() {
  bool warned = false;
  if (settings_.debugger && !settings_.debugPluginName) {
    gen_warning("Must specify -sr_debug for -sr_debugger to have meaning.");
    warned = true;
  }
  if (settings_.debuggerOptions && !settings_.debugPluginName) {
    gen_warning("Must specify -sr_debug for -sr_debugger_opts to have meaning.");
    warned = true;
  }
  // Together with the next test this demands all three start-up debugger options or none. The two
  // tests need opposite values of debugStartup, so at most one of them warns.
  if (settings_.debugStartup && (!settings_.debugDebugger || !settings_.debugDebuggerOptions)) {
    gen_warning(
        "Must specify both -sr_debug_debugger and -sr_debug_debugger_opts when -sr_debug_startup "
        "is passed.");
    warned = true;
  }
  if (!settings_.debugStartup && (settings_.debugDebugger || settings_.debugDebuggerOptions)) {
    gen_warning(
        "Must specify -sr_debug_startup with -sr_debug_debugger and -sr_debug_debugger_opts.");
    warned = true;
  }
  return !warned;
}

// Repeats the completeness test because checkOptions merely warns: an incomplete set starts
// nothing.
void ServiceRouter_Proxy::launchStartupDebugger() {
  if (settings_.debugStartup && settings_.debugDebugger && settings_.debugDebuggerOptions) {
    (void)ut_launch_debugger_on_self(settings_.debugDebugger.get(),
                                     settings_.debugDebuggerOptions.get());
  }
}

void ServiceRouter_Proxy::openProxyLog(const char* name) {
  if (std::strcmp(name, "-") == 0) {
    setProxyLog(new TimestampedSTPStdErrLog());
    return;
  }
  OwnedText expanded(gen_path_expand(name));
  // Falls back to the name as given when expansion yields nothing. Mode "w" empties an existing
  // file.
  FILE* file = gen_fopen(expanded ? expanded.get() : name, "wt");
  if (proxyLogFile != nullptr) std::fclose(proxyLogFile);
  // Kept so that a later call can close the file when another one takes its place.
  proxyLogFile = file;
  // When the file cannot be opened the proxy is left with no log, and nothing is reported here.
  setProxyLog(file != nullptr ? new TimestampedSTPFileLog(file, false) : nullptr);
}
