// Finding and joining the router: the router that launched this plugin, a
// router whose port is known, or the router of the zone found through its
// zone file under the file's lock; every link goes to 127.0.0.1. Launching
// a router is refused in this module, so only the joining roads succeed.
// Also the other ways to start a proxy, the router location and the wait
// that every request to the router shares.
#include "services/servicerouter_proxy/servicerouter_proxy.h"

#include "services/servicerouter_proxy/sr_zonefile.h"
#include "shared/genout.h"
#include "shared/indgen_string.h"
#include "shared/stp_transport/stp_retryhandler.h"
#include "shared/stp_transport/stp_specclass.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

// Writes the saved value back when the scope ends.
template <class T>
class ScopedValueRestore {
 public:
  // The old value is saved in the initialiser list, before the body overwrites it.
  ScopedValueRestore(T* variable, T value) : variable_(variable), saved_(*variable) {
    *variable_ = value;
  }
  ~ScopedValueRestore() { *variable_ = saved_; }
  // Copying is ruled out because two guards on one variable would both write it back, the second
  // at an unexpected time.
  ScopedValueRestore(const ScopedValueRestore&) = delete;
  ScopedValueRestore& operator=(const ScopedValueRestore&) = delete;

 private:
  T* variable_;
  T saved_;
};

// The zone-file lock of one join; released on every way out.
class ZoneLock {
 public:
  // Keeps the pointers without copying the text, so the strings must outlive the lock. In
  // connectOrLaunch they belong to settings_.
  ZoneLock(const char* zone, const char* startupPath, const char* routerDir)
      : zone_(zone), startupPath_(startupPath), routerDir_(routerDir) {}
  ~ZoneLock() { release(); }
  ZoneLock(const ZoneLock&) = delete;
  ZoneLock& operator=(const ZoneLock&) = delete;

  // May be called again after release, which connectOrLaunch does when it replaces a router. It
  // must not be called while the lock is held.
  bool take() {
    held_ = lockServiceRouterFile(&lock_, zone_, startupPath_, routerDir_);
    return held_;
  }
  void release() {
    // held_ keeps the destructor from unlocking a file that was never locked or was already
    // released by hand.
    if (held_) unlockServiceRouterFile(&lock_);
    held_ = false;
  }

 private:
  const char* zone_;
  const char* startupPath_;
  const char* routerDir_;
  ServiceRouterFileLock lock_;
  bool held_ = false;
};

// The event loop's client of the router link; it tells the proxy when the
// link is found gone, so that nothing keeps waiting on connections over it.
class RouterLinkListener : public STPSocketListener {
 public:
  RouterLinkListener(STPTransport* transport, ServiceRouter_Proxy* proxy)
      : STPSocketListener(transport), proxy_(proxy) {}
  void onReadable() override {
    // The base class handles the input first; only then can the transport show that the other end
    // has gone.
    STPSocketListener::onReadable();
    if (getTransport()->isDown()) proxy_->routerLinkLost();
  }
  void onClosed() override {
    STPSocketListener::onClosed();
    proxy_->routerLinkLost();
  }

 private:
  ServiceRouter_Proxy* proxy_;  // owns the listener
};

}  // namespace

bool ServiceRouter_Proxy::connectOrLaunch(RetryHandler* rt) {
  // A call made while a join is under way fails at once instead of starting a second link.
  if (connecting) return false;
  ScopedValueRestore<bool> guard(&connecting, true);
  const ServiceRouterSettings& opt = settings_;
  const char* zoneName = opt.zoneName.get();
  const char* startupPath = opt.startupPath.get();
  const char* routerDir = opt.routerDir.get();

  if (opt.routerGiven && (opt.newRouter || opt.privateRouter)) {
    gen_warning("Incompatible options specified, defaulting to connecting to launching "
                "ServiceRouter.\n");
  }
  // A new or private router can only come from a launch. Without permission the join ends here,
  // before any zone file is removed or locked.
  if (!opt.launchAllowed && (opt.newRouter || opt.privateRouter)) return false;

  // Declared outside the branches so that a lock taken for the zone file can stay held while the
  // session with the router it names is set up.
  ZoneLock zoneLock(zoneName, startupPath, routerDir);
  // Set only for a router found through the zone file. A router named by its port is never
  // replaced further down.
  bool joinedExisting = false;
  if (opt.routerGiven) {
    if (!connectTo("127.0.0.1", opt.routerPort, 0)) {
      gen_error("Unable to connect to ServiceRouter who launched us.\n");
      return false;
    }
  } else {
    if (opt.newRouter) removeServiceRouterFiles(zoneName, startupPath, routerDir);
    if (opt.privateRouter) {
      if (!launchServiceRouter(rt, true)) {
        gen_warning("Unable to launch private service router.\n");
        return false;
      }
    } else if (opt.routerPort != 0) {
      if (!connectTo("127.0.0.1", opt.routerPort, 0)) {
        gen_warning("Unable to connect to service router on 127.0.0.1 port %d.\n", opt.routerPort);
        return false;
      }
    } else {
      // Held across reading the file and connecting, so that another process using the lock cannot
      // change the zone's router in between.
      if (!zoneLock.take()) {
        gen_error("Unable to lock service router file.\n");
        return false;
      }
      const int32_t port = readServiceRouterPort(zoneName, startupPath, routerDir);
      // Port 0 means that the zone file names no router. The plain return below is enough, as the
      // lock's destructor unlocks the file.
      if (port == 0) {
        if (!opt.launchAllowed) return false;
        if (!launchServiceRouter(rt, false)) {
          zoneLock.release();
          gen_warning("Unable to launch service router.\n");
          return false;
        }
        zoneLock.release();
      } else if (connectTo("127.0.0.1", port, 0)) {
        joinedExisting = true;
      } else {
        // The file names a port that nobody answers on, so without a launch there is nothing left
        // to join.
        if (!opt.launchAllowed) return false;
        if (!launchServiceRouter(rt, false)) {
          zoneLock.release();
          gen_warning("Unable to connect to a running or launch a new servicerouter.\n");
          return false;
        }
      }
    }
  }

  if (initializeSession(opt.persistent, rt)) return true;
  // The session failed. The lock is given up before deciding, so that a replacement takes it
  // afresh.
  zoneLock.release();
  if (!joinedExisting || !opt.launchAllowed) {
    gen_warning("Unable to initialize service router.\n");
    return false;
  }

  // The zone's router took the link but not the session: replace it.
  gen_warning("Unable to connect to existing service router, attempting to start our own...\n");
  if (!zoneLock.take()) {
    gen_error("Unable to lock service router file.\n");
    return false;
  }
  // Done under the lock, so that no other process joining the zone picks up the port of the router
  // being given up.
  removeServiceRouterFiles(zoneName, startupPath, routerDir);
  if (!launchServiceRouter(rt, false)) {
    zoneLock.release();
    gen_warning("Unable to launch new servicerouter.\n");
    return false;
  }
  zoneLock.release();
  if (initializeSession(opt.persistent, rt)) return true;
  gen_warning("Failed to initialize new service router.\n");
  return false;
}

// Makes the new link completely before touching the old one: if the connection fails, the previous
// transport and its listener stay in place.
bool ServiceRouter_Proxy::connectTo(const char* host, int32_t port, int32_t peerPid) {
  auto* transport = new STPTransport(STPTransport::kDefaultBufferSize);
  auto* listener = new RouterLinkListener(transport, this);
  STPTransportStatus st;
  transport->connect(host, port, &st);
  if (st.code != 0) {
    // The listener refers to the transport, so it is deleted before the transport's only reference
    // is dropped.
    delete listener;
    transport->decRef();
    return false;
  }
  // The creation reference stays the proxy's own; a transport of an
  // earlier link is closed and its own reference given up.
  STPTransport* previous = getTransport();
  // This also destroys the earlier link's listener, so closing the old transport below cannot
  // report the new link as lost.
  routerListener.reset(listener);
  attachTransport(transport, 2, 1, peerPid);
  // The new transport is attached by now, so getTransport does not return the closed one.
  if (previous != nullptr) {
    previous->close();
    previous->decRef();
  }
  return true;
}

// Refuses whatever the arguments are, so each caller goes on to its own failure path.
bool ServiceRouter_Proxy::launchServiceRouter(RetryHandler*, bool) {
  gen_error("A non-IDE application attempts to launch svc_router");
  return false;
}

bool ServiceRouter_Proxy::startupMe(bool isPersistent, RetryHandler* rt) {
  // A proxy that has joined keeps its router; a second start is reported and changes nothing.
  if (joined) {
    gen_error("Instance of ServiceRouter_Proxy already started when startupMe called.\n");
    return false;
  }
  settings_.persistent = isPersistent;
  if (!launchServiceRouter(rt, true)) {
    gen_warning("Unable to launch service router.\n");
    return false;
  }
  if (initializeSession(settings_.persistent, rt)) return true;
  gen_warning("Unable to initialize service router.\n");
  return false;
}

bool ServiceRouter_Proxy::startupOnTransport(bool isPersistent, STPTransport* transport,
                                             RetryHandler* rt) {
  // The proxy keeps a reference of its own, as for a link it makes itself.
  transport->incRef();
  attachTransport(transport, 2, 1, 0);
  routerListener = std::make_unique<RouterLinkListener>(transport, this);
  if (initializeSession(isPersistent, rt)) return true;
  gen_warning("Warning: Unable to initialize service router.\n");
  return false;
}

bool ServiceRouter_Proxy::startupWithRouterAt(bool isPersistent, const char* host, int32_t port,
                                              RetryHandler* rt) {
  // Passes the persistent flag straight to the session and leaves settings_ unchanged, unlike
  // startupMe.
  if (!connectTo(host, port, 0)) {
    gen_warning("Unable to connect to specified service router.\n");
    return false;
  }
  if (initializeSession(isPersistent, rt)) return true;
  gen_warning("Unable to initialize service router.\n");
  return false;
}

bool ServiceRouter_Proxy::getRouterLocation(char** host, int32_t* port, RetryHandler* rt) {
  auto answer = [&] {
    // The proxy keeps the text.
    if (host != nullptr) *host = const_cast<char*>(settings_.routerHost.get());
    if (port != nullptr) *port = settings_.routerPort;
    return true;
  };
  // A location learned once is answered from settings_ without asking the router again.
  if (settings_.routerHost) return answer();
  if (!ensureConnected(nullptr)) return false;
  send_RequestLocation(false, nullptr, nullptr);
  // The answer arrives as a message that fills settings_.routerHost, so the wait watches that
  // field. No further condition is given; the loss of the link already ends the wait.
  const bool located = routerWait(
      rt, [&] { return settings_.routerHost.get() != nullptr; }, nullptr);
  return located && answer();
}

// Handles incoming messages until done holds. It gives up when the router link is gone, keepGoing
// turns false or the retry handler stops, and returns whether done was reached.
bool ServiceRouter_Proxy::routerWait(RetryHandler* rt, const std::function<bool()>& done,
                                     const std::function<bool()>& keepGoing) {
  STPMessageDepthScope depth;
  STP_RetryCondition condition(this);
  // Without a handler from the caller or the proxy, the loop services the transport itself and has
  // no time limit; only done, a lost link or keepGoing ends it.
  RetryHandler* handler = rt != nullptr ? rt : getRetryHandler();
  if (handler != nullptr) {
    handler->start();
    handler->installRetryCondition(&condition);
  }
  bool result = false;
  for (;;) {
    STPTransport* transport = getTransport();
    if (handler != nullptr) {
      handler->wait();
    } else if (transport != nullptr) {
      transport->serviceOnce(STPRetryHandler::kServiceMs, nullptr);
    }
    // Tested after at least one round of servicing and before the link's state, so an answer that
    // came together with the closing of the link still counts.
    if (done()) {
      result = true;
      break;
    }
    // Fetched again because a message handled during the wait may have replaced or removed the
    // transport.
    transport = getTransport();
    if (transport == nullptr || transport->isDown()) break;
    if (keepGoing && !keepGoing()) break;
    if (handler != nullptr && !handler->retryOp()) break;
  }
  if (handler != nullptr) {
    // condition lives on this stack frame, so it must be uninstalled before returning. This is why
    // the loop is left by break and not by return.
    handler->uninstallRetryCondition(&condition);
    handler->finish();
  }
  // A wait that merely timed out leaves the connections alone. Only a link that is really down
  // ends those that ran over it.
  if (!result && !isRouterTransportUp()) routerLinkLost();
  return result;
}

// Ends the connections carried by the router's transport in both lists. Calling it again does no
// harm, as the ended ones have left the lists.
void ServiceRouter_Proxy::routerLinkLost() {
  STPTransport* router = getTransport();
  if (router == nullptr) return;
  for (UTValueList<ServiceConnectionRecord*>* list :
       {&activeConnections, &negotiatingConnections}) {
    UTPtrListNode* n = list->head;
    while (n != nullptr) {
      ServiceConnectionRecord* record = UTValueList<ServiceConnectionRecord*>::valueOf(n);
      STPSpecClass* connection = record->getConnection();
      // Direct links run over their own transport and are kept, so they survive the loss of the
      // router.
      if (connection == nullptr || connection->getTransport() != router) {
        n = n->next;
        continue;
      }
      // erase returns the following node, which keeps the walk going after this one is gone.
      n = list->erase(n);
      // Only active provider-side records are counted, the same rule as in
      // msg_ConnectionDroppedEvent.
      if (record->isProviderSide() && list == &activeConnections) --servedConnectionCount;
      // No route number is released here, unlike on a drop, because the router that would take it
      // back can no longer be reached.
      connection->connectionDown();
      notifyConnectionDied(connection);
      deleteRecord(record);
    }
  }
}
