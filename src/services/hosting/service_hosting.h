// The hosting registry behind the service exports. SharedObjectServiceTable
// builds, for each service a host creates, an in-process transport over the
// host's send-buffer counters, has the named factory create the endpoint,
// ties a HostFuncListener to the transport and keeps the entry under a small
// id (1, 2, ...). HostedService is one entry. The exports themselves (the
// C functions initializeService, negotiate, driveIdle, shutdownService) are
// declared in service_exports.h.
//
// One thread; the registry is process-wide and created on first use.
#pragma once

#include <cstdint>
#include <map>

#include "shared/libcxxutil/ut_idle.h"
#include "shared/stp_transport/stp_transport.h"

class STPSpecClass;

// The host function of an in-process service: called with the host's
// argument when the module has output the host has not taken.
typedef int32_t (*HostFunction)(int32_t hostArgument);

// Ties the host function to a service's transport in the process-wide event
// loop. Holds one reference on the transport.
class HostFuncListener : public SocketListener {
 public:
  // Takes a reference on the transport and joins the global event loop
  // (created on first use) unless that has already been destroyed.
  HostFuncListener(HostFunction hostFunction, int32_t hostArgument, STPTransport* transport);
  HostFuncListener(const HostFuncListener&) = delete;
  HostFuncListener& operator=(const HostFuncListener&) = delete;

  // Drops the transport reference, then leaves the global event loop.
  ~HostFuncListener() override;
  // Not a socket: always wants to read, nothing else.
  bool isSocket() override;
  ut_socket_handle getSocket() override;
  bool wantsRead() override;
  bool wantsWrite() override;
  bool hasPendingWork() override;
  bool isClosed() override;
  // The host function, then a read when the host has pending bytes.
  void onReadable() override;
  void onWritable() override;
  void onPendingWork() override;
  void onClosed() override;

  STPTransport* getTransport() const { return transport; }
  HostFunction getHostFunction() const { return hostFunction; }
  int32_t getHostArgument() const { return hostArgument; }

 private:
  HostFunction hostFunction;
  int32_t hostArgument;
  STPTransport* transport;
};

// One hosted service: holds one reference on the endpoint and owns the
// listener. Deleting it releases the endpoint, then deletes the listener.
class HostedService {
 public:
  HostedService(STPSpecClass* service, HostFuncListener* listener, HostFunction hostFunction,
                int32_t hostArgument);
  ~HostedService();
  HostedService(const HostedService&) = delete;
  HostedService& operator=(const HostedService&) = delete;

  STPSpecClass* service;
  HostFuncListener* listener;
  HostFunction hostFunction;
  int32_t hostArgument;
};

class SharedObjectServiceTable {
 public:
  SharedObjectServiceTable();
  // Deletes every entry.
  ~SharedObjectServiceTable();
  SharedObjectServiceTable(const SharedObjectServiceTable&) = delete;
  SharedObjectServiceTable& operator=(const SharedObjectServiceTable&) = delete;

  // The arguments of initializeService without the program path. The new
  // id, or -1; on -1 the outputs hold null and 0.
  int32_t addService(const char* service, int32_t* hostOffset, int32_t* hostPending,
                     int32_t* hostCapacity, uint8_t** hostData, STPReadCallback hostRead,
                     int32_t hostId, int32_t** offsetOut, int32_t** pendingOut,
                     int32_t** capacityOut, uint8_t*** dataOut, STPReadCallback* readOut,
                     int32_t* idOut, HostFunction hostFunction, int32_t hostArgument);
  // False when the id is not registered; otherwise deletes the entry.
  bool removeService(int32_t id);
  int32_t size() const { return static_cast<int32_t>(entries.size()); }
  int32_t getLastId() const { return lastId; }
  // The entry's endpoint, or null.
  STPSpecClass* findService(int32_t id) const;
  // The endpoint's transport, or null.
  STPTransport* findTransport(int32_t id) const;
  HostedService* findEntry(int32_t id) const;
  // As the export driveIdle.
  int32_t driveIdle(int32_t id);

  // The process-wide registry, null until the first initializeService and
  // again after the last service was shut down.
  static SharedObjectServiceTable* getRegistry();
  static SharedObjectServiceTable* getOrCreateRegistry();
  // Deletes the registry when it holds no entry.
  static void deleteRegistryIfEmpty();

 private:
  int32_t lastId;
  std::map<int32_t, HostedService*> entries;
};
