// Named values and listeners around the service-router client: the values a
// plugin publishes (NameValueResolver; the client publishes "cwd"), the key
// {plugin id, name} of the values learnt from other plugins, and the two
// listener kinds a client registers on the proxy, told when a service
// connection dies and once at an orderly shutdown. Lists of the proxy hold
// these objects without owning them, except the proxy's own resolvers.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_string.h"

class ServiceRouter_Proxy;
class STPSpecClass;

class NameValueResolver {
 public:
  // Copies of name and value.
  NameValueResolver(const char* name, const char* value, bool exported);
  virtual ~NameValueResolver();
  NameValueResolver(const NameValueResolver&) = delete;
  NameValueResolver& operator=(const NameValueResolver&) = delete;

  virtual const char* getName();
  // Both names present and equal byte for byte.
  virtual bool matches(const char* name);
  // The value when matches(name), else null.
  virtual const char* getValue(const char* name);
  bool isExported() const { return exported; }

 private:
  bool exported;
  char* name;
  char* value;
};

// Orders by plugin id, then by name in byte order.
struct PluginNameKey {
  PluginNameKey(int32_t pluginId, const char* name) : pluginId(pluginId), name(name) {}
  bool operator<(const PluginNameKey& other) const;
  int32_t pluginId;
  UTString name;
};

class ConnectionDiedListener {
 public:
  ConnectionDiedListener();
  // Holds one reference on connection when it is given.
  explicit ConnectionDiedListener(STPSpecClass* connection);
  virtual ~ConnectionDiedListener();
  ConnectionDiedListener(const ConnectionDiedListener&) = delete;
  ConnectionDiedListener& operator=(const ConnectionDiedListener&) = delete;

  // Told of every dead connection, whichever one it holds.
  virtual void connectionDied(STPSpecClass* deadConnection);
  // With true, a listener that holds the dead connection is removed after the pass.
  virtual bool removeWhenDied();
  STPSpecClass* getConnection() const { return connection; }

 private:
  STPSpecClass* connection;
};

class SRProxyShutdownListener {
 public:
  SRProxyShutdownListener() : context(nullptr) {}
  explicit SRProxyShutdownListener(void* context) : context(context) {}
  virtual ~SRProxyShutdownListener() = default;
  virtual void proxyShuttingDown(ServiceRouter_Proxy* proxy) = 0;

 protected:
  void* context;  // for a derived class; not owned
};
