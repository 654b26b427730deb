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

using Action = void (*)(ServiceRouter_Proxy* p, const char* value, bool* loggingTaken);

struct OptionRow {
  const char* name;
  int32_t words;        // the option and its value (2) or the option alone (1)
  bool needsFollowing;  // recognised only when another word follows
  Action act;
};

void replace_text(char** member, char* text) {
  gen_free_ptr(member);
  *member = text;
}

int32_t number(const char* text) { return static_cast<int32_t>(gen_strtoul(text, nullptr, 0)); }

// Log file names are kept absolute.
char* absolute_name(const char* name) {
  return gen_is_absolute_path(name) ? gen_full_path(name) : gen_path_resolve(gen_getcwd(), name);
}

void open_proxy_log(ServiceRouter_Proxy* p, const char* value) {
  if (std::strcmp(value, "-") == 0) {
    p->setProxyLog(new TimestampedSTPStdErrLog());
    return;
  }
  char* expanded = gen_path_expand(value);
  FILE* file = gen_fopen(expanded != nullptr ? expanded : value, "wt");
  if (expanded != nullptr) gen_free_hook(expanded);
  if (p->proxyLogFile != nullptr) std::fclose(p->proxyLogFile);
  p->proxyLogFile = file;
  p->setProxyLog(file != nullptr ? new TimestampedSTPFileLog(file, false) : nullptr);
}

// Cuts the value at every white-space character: n characters give n + 1
// entries, empty ones included.
void split_formats(CountedStringArray* formats, const char* value) {
  plugin_free(formats);
  int32_t count = 1;
  for (const char* c = value; *c != '\0'; ++c)
    count += gen_isspace(static_cast<unsigned char>(*c)) ? 1 : 0;
  formats->count = count;
  formats->data = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(count), sizeof(char*)));
  const char* start = value;
  int32_t at = 0;
  for (const char* c = value;; ++c) {
    if (*c == '\0' || gen_isspace(static_cast<unsigned char>(*c))) {
      formats->data[at++] = gen_strndup(start, static_cast<int64_t>(c - start));
      if (*c == '\0') break;
      start = c + 1;
    }
  }
}

void take_router_log(ServiceRouter_Proxy* p, const char* value, bool* taken, const char* warning) {
  if (!*taken) {
    replace_text(&p->routerLogFile, absolute_name(value));
    *taken = true;
  } else {
    gen_warning(warning);
  }
  p->privateRouter = true;
}

const OptionRow kOptions[] = {
    {"-connect_servicerouter", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) {
       p->routerGiven = true;
       p->routerPort = number(v);
     }},
    {"-sr_connect_servicerouter_host", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) {
       p->routerGiven = true;
       replace_text(&p->routerHost, gen_strdup(v));
     }},
    {"-sr_connect_servicerouter_port", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) {
       p->routerGiven = true;
       p->routerPort = number(v);
     }},
    {"-sr_log", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool* taken) {
       if (*taken) {
         gen_warning(
             "Not legal to specify multiple types of servicerouter logging. Ignoring -sr_log\n");
         return;
       }
       *taken = true;
       open_proxy_log(p, v);
     }},
    {"-sr_log_router", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool* taken) {
       take_router_log(p, v, taken,
                       "Not legal to specify multiple types of servicerouter logging. Ignoring "
                       "-sr_log_router\n");
     }},
    {"-sr_log_all", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool* taken) {
       take_router_log(p, v, taken,
                       "Not legal to specify multiple types of servicerouter logging. Ignoring "
                       "-sr_log_all\n");
     }},
    {"-sr_log_full_message", 1, true,
     [](ServiceRouter_Proxy* p, const char*, bool*) { p->logFullMessage = true; }},
    {"-sr_log_router_internal", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) {
       replace_text(&p->routerInternalLog, absolute_name(v));
       p->privateRouter = true;
     }},
    {"-sr_zone", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) {
       replace_text(&p->zoneName, gen_strdup(v));
     }},
    {"-sr_client_start_cookie", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) {
       p->clientStartCookie = number(v);
       p->clientStartCookieGiven = true;
     }},
    {"-sr_shared", 1, false,
     [](ServiceRouter_Proxy* p, const char*, bool*) { p->privateRouter = false; }},
    {"-sr_private", 1, false,
     [](ServiceRouter_Proxy* p, const char*, bool*) { p->privateRouter = true; }},
    {"-sr_reuse", 1, false,
     [](ServiceRouter_Proxy* p, const char*, bool*) { p->newRouter = false; }},
    {"-sr_new", 1, false, [](ServiceRouter_Proxy* p, const char*, bool*) { p->newRouter = true; }},
    {"-sr_debug", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) {
       replace_text(&p->debugPluginName, gen_strdup(v));
       p->privateRouter = true;
     }},
    {"-sr_stop_debug", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) {
       p->stopDebug = true;
       replace_text(&p->debugPluginName, gen_strdup(v));
     }},
    {"-sr_debugger", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) {
       replace_text(&p->debugger, gen_strdup(v));
     }},
    {"-sr_debugger_opts", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) {
       replace_text(&p->debuggerOptions, gen_strdup(v));
     }},
    {"-sr_debug_startup", 1, false,
     [](ServiceRouter_Proxy* p, const char*, bool*) { p->debugStartup = true; }},
    {"-sr_debug_debugger", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) {
       replace_text(&p->debugDebugger, gen_strdup(v));
     }},
    {"-sr_debug_debugger_opts", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) {
       replace_text(&p->debugDebuggerOptions, gen_strdup(v));
     }},
    {"-sr_dir", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) {
       replace_text(&p->routerDir, gen_full_path(v));
     }},
    {"-sr_debug_format", 2, true,
     [](ServiceRouter_Proxy* p, const char* v, bool*) { split_formats(&p->debugFormats, v); }},
};

}  // namespace

void ServiceRouter_Proxy::parseOptions(int32_t* argc, char** argv) {
  if (argc == nullptr || argv == nullptr) return;
  bool loggingTaken = false;
  int32_t i = 1;
  while (i < *argc) {
    const char* word = argv[i];
    const OptionRow* row = nullptr;
    for (const OptionRow& r : kOptions) {
      if (word != nullptr && std::strcmp(word, r.name) == 0) {
        row = &r;
        break;
      }
    }
    if (row == nullptr || (row->needsFollowing && i + 1 >= *argc)) {
      ++i;
      continue;
    }
    row->act(this, row->words == 2 ? argv[i + 1] : nullptr, &loggingTaken);
    // The option's words leave the vector; the word that moves into their
    // place is examined next.
    for (int32_t j = i; j + row->words < *argc; ++j) argv[j] = argv[j + row->words];
    *argc -= row->words;
    argv[*argc] = nullptr;
  }
  (void)checkOptions();
}

bool ServiceRouter_Proxy::checkOptions() {
  bool warned = false;
  if (debugger != nullptr && debugPluginName == nullptr) {
    gen_warning("Must specify -sr_debug for -sr_debugger to have meaning.");
    warned = true;
  }
  if (debuggerOptions != nullptr && debugPluginName == nullptr) {
    gen_warning("Must specify -sr_debug for -sr_debugger_opts to have meaning.");
    warned = true;
  }
  if (debugStartup && (debugDebugger == nullptr || debugDebuggerOptions == nullptr)) {
    gen_warning(
        "Must specify both -sr_debug_debugger and -sr_debug_debugger_opts when -sr_debug_startup "
        "is passed.");
    warned = true;
  }
  if (!debugStartup && (debugDebugger != nullptr || debugDebuggerOptions != nullptr)) {
    gen_warning(
        "Must specify -sr_debug_startup with -sr_debug_debugger and -sr_debug_debugger_opts.");
    warned = true;
  }
  return !warned;
}

void ServiceRouter_Proxy::launchStartupDebugger() {
  if (debugStartup && debugDebugger != nullptr && debugDebuggerOptions != nullptr) {
    (void)ut_launch_debugger_on_self(debugDebugger, debugDebuggerOptions);
  }
}
