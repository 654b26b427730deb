// SharedObjectConnection: the client side of a service module's exports. It
// loads the library into this process, creates the named service through its
// initializeService, links a transport of its own to the service's transport
// as an in-process pair, attaches a given endpoint to that transport (route
// numbers 1 and 2, the mirror of the service's) and negotiates. Afterwards
// the endpoint talks to the service as over any STP link.
//
// Connections are kept in a process-wide loopback map under their loopback
// id, the argument of the host function they give the service. A loaded
// library is never unloaded. One thread.
#pragma once

#include <cstdint>

class STPSpecClass;
class STPTransport;

class SharedObjectConnection {
 public:
  typedef int32_t (*InitializeServiceFunction)(
      const char* service, int32_t* hostOffset, int32_t* hostPending, int32_t* hostCapacity,
      uint8_t** hostData, void (*hostRead)(int32_t), int32_t hostId, int32_t** offsetOut,
      int32_t** pendingOut, int32_t** capacityOut, uint8_t*** dataOut,
      void (**readOut)(int32_t), int32_t* idOut, int32_t (*hostFunction)(int32_t),
      int32_t hostArgument, const char* programPath);
  typedef uint8_t (*NegotiateFunction)(int32_t id);
  typedef void (*ShutdownServiceFunction)(int32_t id);
  typedef int32_t (*DriveIdleFunction)(int32_t id);

  // Every member null or 0.
  SharedObjectConnection();
  // Leaves the loopback map, shuts the service down, then releases the
  // endpoint and the transport; the library stays loaded.
  virtual ~SharedObjectConnection();
  SharedObjectConnection(const SharedObjectConnection&) = delete;
  SharedObjectConnection& operator=(const SharedObjectConnection&) = delete;

  // Loads libraryName (as given, then with ".dll", then with ".so"), creates
  // serviceName there, attaches endpoint (one reference taken) and
  // negotiates. False after the failure's message; whatever was set up is
  // left for the destructor.
  bool open(const char* libraryName, const char* serviceName, STPSpecClass* endpoint);

  STPTransport* getTransport() const { return transport; }
  STPSpecClass* getEndpoint() const { return endpoint; }
  const char* getLibraryFileName() const { return libraryFileName; }
  void* getLibraryHandle() const { return libraryHandle; }
  int32_t getServiceId() const { return serviceId; }
  int32_t getLoopbackId() const { return loopbackId; }
  DriveIdleFunction getDriveIdle() const { return driveIdleFunction; }

  // The loopback map.
  static void setLoopbackConnection(int32_t id, SharedObjectConnection* connection);
  static void removeLoopbackConnection(int32_t id);
  static SharedObjectConnection* findLoopbackConnection(int32_t id);
  // The host function given to initializeService: reads the service's
  // pending bytes into the connection's transport. Always 0.
  static int32_t loopbackHostFunction(int32_t loopbackId);

 private:
  STPTransport* transport;
  STPSpecClass* endpoint;
  char* libraryFileName;
  void* libraryHandle;
  int32_t serviceId;
  int32_t loopbackId;
  InitializeServiceFunction initializeServiceFunction;
  NegotiateFunction negotiateFunction;
  ShutdownServiceFunction shutdownServiceFunction;
  DriveIdleFunction driveIdleFunction;
};
