// The test copy of the module's service factory: a static object, as the
// module's own factory is, that registers itself in the factory list. Its
// place among the load-time objects does not matter here: the list is made
// on first use and the load flag is only read by a later export call.
#include "services/hosting/service_factory.h"
#include "support/test_service_module/test_service.h"

namespace {

class TestServiceFactory : public ServiceFactory {
 public:
  TestServiceFactory() : ServiceFactory(kTestServiceName, -1, true) {}
  STPSpecClass* create(STPTransport* transport, int32_t localRN, int32_t remoteRN) override {
    return new TestService(transport, localRN, remoteRN);
  }
};

TestServiceFactory testServiceFactory;

}  // namespace
