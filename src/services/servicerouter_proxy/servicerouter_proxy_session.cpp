// The session on a fresh router link: negotiation, the plugin id, the
// queued environment, the client-start confirmation, the working directory,
// the service announcement, a debug request and the persistent state; then
// the announcement of later factories and the dealing of reserved route
// numbers to the announced factories.
#include "services/hosting/service_factory.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/gen_progdir.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_ptrlist.h"

bool ServiceRouter_Proxy::initializeSession(bool isPersistent, RetryHandler* rt) {
  // A log that forwards to the router would feed on the router endpoint's
  // own traffic: each forwarded line is a send that logs another line.
  if (proxyLog != nullptr && !proxyLogForwards) setLog(proxyLog.get());
  STPTransportStatus st;
  negotiate(rt, &st);
  if (st.code != 0) {
    gen_warning("Negotiation with ServiceRouter failed during initialization: %s.\n", st.message);
    return false;
  }
  joined = true;
  if (!waitForPluginId(rt)) return false;

  if (GSwitch_Get(&DelaySvcRouterEnvVarPassing)) {
    for (const auto& [name, value] : pendingEnvironment) {
      send_SetEnvironmentVariable(name.c_str(), value.c_str(), false, rt, nullptr);
    }
  }
  const ServiceRouterSettings& opt = settings_;
  if (opt.clientStartCookieGiven) {
    sendStartPluginEvent(opt.clientStartCookie, true, "", false, rt, &st);
    if (st.code != 0) {
      gen_error("Unable to give the ServiceRouter the client start cookie.\n");
      return false;
    }
  }
  // A plugin that its router launched without a start cookie has the
  // router's own directory already.
  if (!(opt.routerGiven && !opt.clientStartCookieGiven)) {
    sendSetWorkingDir(gen_getcwd(), false, nullptr, &st);
    if (st.code != 0) {
      gen_error("Unable to send our working directory to the ServiceRouter.\n");
      return false;
    }
  }

  UTPtrList* processFactories = ServiceFactory::factoryList();
  const int32_t count =
      static_cast<int32_t>(queuedFactories.size()) + ServiceFactory::factoryCount(processFactories);
  if (count > 0) {
    CountedStringArray names;
    names.count = count;
    names.data = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(count), sizeof(char*)));
    int32_t at = 0;
    if (processFactories != nullptr) {
      for (UTPtrListNode* n = processFactories->head; n != nullptr; n = n->next) {
        auto* factory = static_cast<ServiceFactory*>(n->value);
        names.data[at++] = const_cast<char*>(factory->getName());
        factoriesAwaitingRN.push_back(factory);
      }
    }
    while (!queuedFactories.empty()) {
      ServiceFactory* factory = queuedFactories.front();
      names.data[at++] = const_cast<char*>(factory->getName());
      factoriesAwaitingRN.push_back(factory);
      queuedFactories.pop_front();
    }
    sendRegisterServiceList(names, false, rt, &st);
    gen_free_hook(names.data);  // the names are the factories'
    if (st.code != 0) {
      gen_error("Failed to send list of available services.\n");
      return false;
    }
  }

  if (opt.debugPluginName || opt.debugger || opt.debuggerOptions ||
      opt.debugFormats.get().count > 0) {
    sendDebugPlugin(opt.debugPluginName.get(), !opt.stopDebug, opt.debugger.get(),
                    opt.debuggerOptions.get(), opt.debugFormats.get(), false, nullptr, nullptr);
  }
  if (isPersistent) return true;
  return setPersistent(false, rt, &st);
}

bool ServiceRouter_Proxy::waitForPluginId(RetryHandler* rt) {
  if (pluginId != -1) return true;
  routerWait(
      rt, [&] { return pluginId != -1; }, [&] { return !isConnectionDown(); });
  return pluginId != -1;
}

bool ServiceRouter_Proxy::setPersistent(bool isPersistent, RetryHandler* rt,
                                        STPTransportStatus* status) {
  STPTransportStatus own;
  STPTransportStatus* st = status != nullptr ? status : &own;
  settings_.persistent = isPersistent;
  if (!joined) return true;
  sendPersistentService(isPersistent, false, rt, st);
  return st->code == 0;
}

bool ServiceRouter_Proxy::registerFactory(ServiceFactory* factory, RetryHandler* rt) {
  connectWanted = true;
  if (!joined) {
    queuedFactories.push_back(factory);
    return startupDone ? connectOrLaunch(rt) : true;
  }
  char* name = const_cast<char*>(factory->getName());
  CountedStringArray names;
  names.count = 1;
  names.data = &name;
  STPTransportStatus st;
  sendRegisterServiceList(names, false, rt, &st);
  if (st.code != 0) return false;
  factoriesAwaitingRN.push_back(factory);
  return true;
}

void ServiceRouter_Proxy::msg_RNBlockReservedEvent(CountedU4Array rn_list) {
  if (rn_list.count <= 0 || rn_list.data == nullptr) return;
  for (int32_t i = 0; i < rn_list.count; ++i) {
    const auto rn = static_cast<int32_t>(rn_list.data[i]);
    if (factoriesAwaitingRN.empty()) {
      spareRNs.push_back(rn);
      continue;
    }
    factoriesByRN[rn] = factoriesAwaitingRN.front();
    ownRNs.insert(rn);
    factoriesAwaitingRN.pop_front();
  }
}
