// Reaching other plugins through the router: launching a plugin and
// connecting the router to a listening one (both answered by the new
// plugin's id), asking another plugin for a value it publishes and
// answering such questions about this plugin's own, resolving a peer's file
// names against its working directory, and the router's orders to start a
// plugin process here and to forward this plugin's log.
#include <cstring>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "services/servicerouter_proxy/sr_forwarding_log.h"
#include "shared/gen_path.h"
#include "shared/gen_progdir.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"
#include "shared/libcxxutil/ut_cmdline.h"
#include "shared/libcxxutil/ut_command.h"
#include "shared/libcxxutil/ut_scopedchdir.h"
#include "shared/stp_transport/stp_log.h"

namespace {

// The entry under key, taken out of the map; false when there is none.
template <class Key, class Value>
bool takeEntry(std::map<Key, Value>* map, const Key& key, Value* value) {
  auto found = map->find(key);
  if (found == map->end()) return false;
  *value = std::move(found->second);
  map->erase(found);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The reply waits

int32_t ServiceRouter_Proxy::awaitPluginConnected(int32_t cookie, RetryHandler* rt,
                                                  char** errorText) {
  PluginConnectReply reply;
  bool got = false;
  routerWait(
      rt, [&] { return got = takeEntry(&pluginConnectReplies, cookie, &reply); },
      [&] { return !isConnectionDown(); });
  if (!got) return -1;
  if (errorText != nullptr) *errorText = gen_strdup(reply.errors.c_str());
  return reply.pluginId;
}

char* ServiceRouter_Proxy::awaitValueOfName(int32_t id, const char* name, RetryHandler* rt) {
  const PluginNameKey key(id, name);
  OwnedText value;
  routerWait(
      rt, [&] { return takeEntry(&valueAnswers, key, &value); },
      [&] { return !isConnectionDown(); });
  return value.release();
}

PluginIdForServiceReply* ServiceRouter_Proxy::awaitPluginIdForService(int32_t cookie,
                                                                     RetryHandler* rt) {
  std::unique_ptr<PluginIdForServiceReply> reply;
  routerWait(
      rt, [&] { return takeEntry(&pluginIdReplies, cookie, &reply); },
      [&] { return !isConnectionDown(); });
  return reply.release();
}

// ---------------------------------------------------------------------------
// Launch and connect

int32_t ServiceRouter_Proxy::requestPluginLaunch(char** argv, int32_t argc, RetryHandler* rt,
                                                 bool clientStart, char** errorText,
                                                 const char* workingDir) {
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') return -1;
  if (!ensureConnected(rt)) return -1;
  const int32_t cookie = nextRequestCookie();
  CountedStringArray words;
  words.count = argc;
  words.data = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(argc), sizeof(char*)));
  for (int32_t i = 0; i < argc; ++i) words.data[i] = argv[i];
  send_RequestPluginLaunch(words, cookie, clientStart, workingDir, false, rt, nullptr);
  gen_free_hook(words.data);  // the words are the caller's
  return awaitPluginConnected(cookie, rt, errorText);
}

int32_t ServiceRouter_Proxy::requestPluginLaunch(const char* commandLine, RetryHandler* rt,
                                                 bool clientStart, char** errorText) {
  int32_t count = 0;
  char** argv = ut_split_command_line(commandLine, &count, false, false);
  const int32_t id = requestPluginLaunch(argv, count, rt, clientStart, errorText, nullptr);
  ut_free_argv(argv);
  return id;
}

int32_t ServiceRouter_Proxy::requestPluginConnect(const char* host, int32_t port,
                                                  RetryHandler* rt, char** errorText) {
  const char* error = nullptr;
  if (host == nullptr || host[0] == '\0') {
    error = "Invalid host specified.";
  } else if (!ensureConnected(rt)) {
    error = "Unable to connect to ServiceRouter.";
  } else {
    const int32_t cookie = nextRequestCookie();
    sendRequestPluginConnect(host, port, cookie, false, rt, nullptr);
    return awaitPluginConnected(cookie, rt, errorText);
  }
  if (errorText != nullptr) *errorText = gen_strdup(error);
  return -1;
}

// ---------------------------------------------------------------------------
// Values of names

const char* ServiceRouter_Proxy::getValueOfNameOnPlugin(int32_t id, const char* name,
                                                        RetryHandler* rt) {
  const PluginNameKey key(id, name);
  auto known = pluginValues.find(key);
  if (known != pluginValues.end()) return known->second.get();
  STPTransportStatus st;
  sendRequestValueOfNameOnPlugin(id, name, false, rt, &st);
  if (st.code != 0) return nullptr;
  gen_free_hook(awaitValueOfName(id, name, rt));
  known = pluginValues.find(key);
  return known != pluginValues.end() ? known->second.get() : nullptr;
}

const char* ServiceRouter_Proxy::getPluginWorkingDir(int32_t id, RetryHandler* rt) {
  auto known = pluginValues.find(PluginNameKey(id, "cwd"));
  if (known != pluginValues.end()) return known->second.get();
  return getValueOfNameOnPlugin(id, "cwd", rt);
}

char* ServiceRouter_Proxy::resolvePathForPlugin(int32_t id, const char* name, RetryHandler* rt) {
  if (name == nullptr) return nullptr;
  if (gen_is_url(name)) return gen_strdup(name);
  if (!gen_is_absolute_path(name) && id != -1) {
    // The proxy that met the plugin knows its directory (in a plugin
    // process the one proxy is the global one).
    const char* dir = getPluginWorkingDir(id, rt);
    if (dir != nullptr) return gen_path_normalize(gen_path_resolve(dir, name));
  }
  return gen_path_expand(name);
}

char* ServiceRouter_Proxy::resolvePathForConnection(STPSpecClass* connection, const char* name,
                                                    RetryHandler* rt) {
  if (name == nullptr) return nullptr;
  if (gen_is_url(name)) return gen_strdup(name);
  const int32_t id = pluginIdOfConnection(connection);
  if (id != -1) return resolvePathForPlugin(id, name, rt);
  return gen_strdup(name);
}

void ServiceRouter_Proxy::msg_ForwardedRequestValueOfNameOnPlugin(int32_t requesting_plugin_id,
                                                                  int32_t my_plugin_id,
                                                                  const char* name) {
  const char* value = nullptr;
  if (name != nullptr) {
    for (const std::unique_ptr<NameValueResolver>& resolver : resolvers) {
      const char* own = resolver->getName();
      if (own != nullptr && std::strcmp(own, name) == 0) value = resolver->getValue(name);
    }
  }
  sendValueOfNameOnPluginResponseEvent(requesting_plugin_id, my_plugin_id, name, value);
}

// ---------------------------------------------------------------------------
// The router's orders

void ServiceRouter_Proxy::msg_StartPlugin(CountedStringArray args, int32_t cookie,
                                          const char* working_dir, CountedStringArray envs) {
  if (args.count < 7 || args.data == nullptr) {
    sendStartPluginEvent(cookie, false,
                         "Invalid arguments specified when attempting to launch plugin.", false,
                         nullptr, nullptr);
    return;
  }
  // A missing word would cut the command line short (and the copy of the
  // words with it): refused as a program that cannot be started.
  for (int32_t i = 0; i < args.count; ++i) {
    if (args.data[i] == nullptr) {
      sendStartPluginEvent(cookie, false, "Unable to launch plugin.", false, nullptr, nullptr);
      return;
    }
  }
  char** argv = ut_copy_argv(args.data, args.count);
  {
    ScopedChdir directory(working_dir, false);

    // The child inherits the router's variables; ours come back afterwards.
    std::vector<std::pair<std::string, std::string>> saved;
    if (envs.count % 2 == 0 && envs.data != nullptr) {
      for (int32_t i = 0; i + 1 < envs.count; i += 2) {
        const char* name = envs.data[i];
        if (name == nullptr) continue;
        const char* old = gen_getenv(name, nullptr);
        saved.emplace_back(name, old != nullptr ? old : "");
        gen_setenv(name, envs.data[i + 1]);
      }
    }

    auto* command = new UTCommand(argv, args.count);
    command->setAddLibraryPath(true);
    if (command->start()) {
      command->setKillOnDestroy(false);
      adoptLaunchedPlugin(command, argv[0]);
    } else {
      sendStartPluginEvent(cookie, false, "Unable to launch plugin.", false, nullptr, nullptr);
      delete command;
    }
    // Backwards: a name given twice was saved the second time with the
    // value set the first time.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      gen_setenv(it->first.c_str(), it->second.c_str());
    }
  }
  ut_free_argv(argv);
}

void ServiceRouter_Proxy::msg_StartLogging(bool log_full_message) {
  auto* log = new ForwardingSTPLog(this);
  log->setGrowable(log_full_message);
  // Not for the router connection, whose own traffic would feed it; every
  // other holder of the old log takes the new one before the old one goes.
  setProxyLog(log, false);
}
