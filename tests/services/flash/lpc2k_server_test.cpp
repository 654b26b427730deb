/*
 * Tests the flash service through its methods and, in the last test, through its message
 * dispatcher. A scoped endpoint supplies the server, and a fake host answers what the server
 * sends. The checks centre on answers given without asking the host, on error records that are
 * filled in when einfo_set asks for it (readArray fills its record regardless), and on requests
 * going out on the endpoint that received the operation. Returned strings belong to the caller and
 * are freed here.
 */
#include "services/flash/lpc2k_server.h"

#include <gtest/gtest.h>

#include <string>

#include "lpc2k_fake_host.h"
#include "services/flash/flash_test_util.h"
#include "services/flash/flash_chipdb.h"
#include "services/hosting/module_statics.h"
#include "shared/attrfile/attribute_file.h"
#include "shared/indgen_alloc.h"

namespace lpc2k_test {
namespace {

class Lpc2kServer : public ::testing::Test {
 protected:
  // A null text comes back as "<null>", which keeps it apart from an empty one. The string is
  // freed here, so take a record's text once.
  static std::string take(FlashDriverEinfo* e) {
    std::string text = e->str != nullptr ? e->str : "<null>";
    gen_free_ptr(&e->str);
    return text;
  }

  FakeLpcHost host;
  ScopedEndpoint<LPC2KFlash_Server> endpoint;
  // Initialised from endpoint, so it has to stay declared after it.
  LPC2KFlash_Server* server = endpoint.server;
};

TEST_F(Lpc2kServer, FactoryIsRegisteredUnderTheSharedObjectName) {
  // The module's load-time objects, the factory among them.
  ASSERT_TRUE(module_load_flag());
  ServiceFactory* factory = ServiceFactory::findFactory(ServiceFactory::factoryList(), "lpc2kFlash_so");
  ASSERT_NE(factory, nullptr);
  EXPECT_NE(dynamic_cast<LPC2KFlash_ServiceFactory*>(factory), nullptr);
  EXPECT_EQ(factory->getInstanceLimit(), -1);
  EXPECT_EQ(ServiceFactory::findFactory(ServiceFactory::factoryList(), "lpc2kFlash"), nullptr);
}

TEST_F(Lpc2kServer, FixedAnswers) {
  int32_t n = 0;
  server->getDetectRank(&n);
  EXPECT_EQ(n, 40);
  server->getAgentSize(5, &n);
  EXPECT_EQ(n, 512);
  server->getFlashType(5, &n);
  EXPECT_EQ(n, 2);
  // Preset to the opposite of the expected answer, so a method that writes nothing is caught; the
  // false it leaves does the same for driverValid.
  bool flag = true;
  server->asynchronousErase(5, &flag);
  EXPECT_FALSE(flag);
  char* message = nullptr;
  CountedU4Array arch;
  server->driverValid(5, &arch, &flag, &message);
  EXPECT_TRUE(flag);
  // A valid driver gives an empty string, not null, and the caller has to free it.
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "");
  gen_free_ptr(&message);
  EXPECT_EQ(server->lpc2k_block_crc_hook(0x1234, 3), 0x1234u);
  EXPECT_TRUE(host.log.empty());
}

// Each row runs twice on fresh records. With einfo_set the record gets id 5 and the text; without
// it the record stays untouched, so the outputs are all a caller has to go by. They must therefore
// read false, or null for returned data, in both runs.
TEST_F(Lpc2kServer, UnimplementedOperations) {
  const struct {
    const char* text;
    // The bool is einfo_set. The rows use lambdas without captures, since a plain function pointer
    // can hold no others.
    void (*call)(LPC2KFlash_Server*, bool, FlashDriverEinfo*);
  } cases[] = {
      {"block erase done", [](LPC2KFlash_Server* s, bool set, FlashDriverEinfo* e) {
         bool done = false;
         s->blockEraseDone(5, 0, set, e, &done);
         EXPECT_FALSE(done);
       }},
      {"program direct", [](LPC2KFlash_Server* s, bool set, FlashDriverEinfo* e) {
         CountedU1Array b;
         s->programDirect(5, 0, &b, gadr{}, set, e);
       }},
      {"verify", [](LPC2KFlash_Server* s, bool set, FlashDriverEinfo* e) {
         CountedU1Array b;
         bool good = false;
         s->verify(5, 0, &b, set, e, &good);
         EXPECT_FALSE(good);
       }},
      {"reset", [](LPC2KFlash_Server* s, bool set, FlashDriverEinfo* e) { s->reset(5, 0, set, e); }},
      {"version", [](LPC2KFlash_Server* s, bool set, FlashDriverEinfo* e) {
         char* str = nullptr;
         s->driverVersion(5, &str, 32, set, e);
         EXPECT_EQ(str, nullptr);
       }},
      {"block_erased", [](LPC2KFlash_Server* s, bool set, FlashDriverEinfo* e) {
         bool erased = true;
         s->blockErased(5, 0, set, e, &erased);
         EXPECT_FALSE(erased);
       }},
      {"blank_map", [](LPC2KFlash_Server* s, bool set, FlashDriverEinfo* e) {
         CountedU1Array map;
         s->blankMap(5, 0, 256, &map, 16, set, e);
         EXPECT_EQ(map.data, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FlashDriverEinfo e;
    c.call(server, true, &e);
    EXPECT_EQ(e.id, 5);
    EXPECT_EQ(take(&e), std::string("Unimplemented driver function ") + c.text);
    FlashDriverEinfo quiet;
    c.call(server, false, &quiet);
    EXPECT_EQ(quiet.id, 0);
    EXPECT_EQ(quiet.str, nullptr);
  }
  // read_array answers whatever einfo_set says.
  FlashDriverEinfo e;
  CountedU1Array data;
  server->readArray(5, gadr{}, 16, &data, false, &e);
  EXPECT_EQ(e.id, 5);
  EXPECT_EQ(take(&e), "Unimplemented driver function read array");
  EXPECT_TRUE(host.log.empty());
}

TEST_F(Lpc2kServer, ErrorInformationOnlyWhenAsked) {
  make_arm7(host);
  LPC2KTargetData d;
  d.setModel(2148);
  d.setPartId(0x0402FF25);
  d.setState(LPC2KTargetData::kDetected | LPC2KTargetData::kMatched);
  d.setIapEntry(0x7FFFFFF0);
  d.setRamBase(0x40000000);
  // This fixture has no store(), so the record goes straight into the host's 32 architecture
  // words.
  for (int i = 0; i < 32; ++i) host.arch_info[i] = d.words[i];
  FlashDriverEinfo asked;
  server->startBlockErase(5, 1, true, &asked);
  EXPECT_EQ(asked.id, 0);
  // With einfo_set even a success returns an allocated, empty text that has to be freed; without
  // it the pointer stays null.
  EXPECT_EQ(take(&asked), "");
  FlashDriverEinfo quiet;
  server->startBlockErase(5, 1, false, &quiet);
  EXPECT_EQ(quiet.id, 0);
  EXPECT_EQ(quiet.str, nullptr);

  host.iap = [](const std::vector<uint32_t>& c) { return std::vector<uint32_t>{c[0] == 51 ? 21u : 0u, 0, 0}; };
  FlashDriverEinfo failed;
  gadr start, end, flash;
  gadr_from_u64(&start, 0x40001000);
  gadr_from_u64(&end, 0x40001200);
  gadr_from_u64(&flash, 0x2000);
  server->copyToFlash(5, 2, start, end, flash, true, &failed);
  EXPECT_EQ(failed.id, -1);
  EXPECT_EQ(take(&failed), "Invalid checksum for 0x2000-0x2200");
  // Without einfo_set the failure still stops the work: one copy only.
  host.iapCommands.clear();
  gadr_from_u64(&end, 0x40003000);
  server->copyToFlash(5, 2, start, end, flash, false, &quiet);
  EXPECT_EQ(quiet.str, nullptr);
  // 8192 bytes would take two chunks and so four commands; a prepare and the failing copy make
  // two.
  EXPECT_EQ(host.iapCommands.size(), 2u);
}

// Two stages: detect reports an ARM7 part with algorithms but no geometry, then the chip search
// takes both flags as inputs and answers through outputs of its own. Here it reports no device and
// still keeps algorithms true.
TEST_F(Lpc2kServer, DetectAndMatchReportThroughTheirFlags) {
  bool detected = true, algorithms = true, geometry = true;
  gadr base = {};
  host.cpu_string = "mips32";
  server->detect(base, 5, &detected, &algorithms, &geometry, nullptr);
  // The outputs arrive preset by the dispatcher; a failed detection sets none.
  EXPECT_FALSE(detected);

  make_arm7(host);
  detected = algorithms = geometry = false;
  server->detect(base, 5, &detected, &algorithms, &geometry, nullptr);
  EXPECT_TRUE(detected);
  EXPECT_TRUE(algorithms);
  EXPECT_FALSE(geometry);

  bool device = false;
  algorithms = geometry = false;
  server->findChipInDb(7, 0, &device, true, true, &algorithms, &geometry, "", "", "");
  EXPECT_FALSE(device);
  EXPECT_TRUE(algorithms);
  // The global would otherwise carry over into the next test; nulling it avoids a pointer to freed
  // memory.
  delete flash_chip_db;
  flash_chip_db = nullptr;
}

// Through the dispatcher, while another endpoint is the current one: each
// operation that reaches the host sends on the endpoint of its request, and
// the other endpoint is current again afterwards.
TEST_F(Lpc2kServer, OperationsSendOnTheirOwnEndpointAndRestoreTheCurrentOne) {
  make_arm7(host);
  LPC2KTargetData d;
  d.setState(LPC2KTargetData::kDetected | LPC2KTargetData::kMatched);
  d.setIapEntry(0x7FFFFFF0);
  d.setRamBase(0x40000000);
  for (int i = 0; i < 32; ++i) host.arch_info[i] = d.words[i];
  flash_test::LineLog own, others;
  server->setLog(&own);
  // Declared after the logs, so it is destroyed before the log it points to. The fixture's server
  // lives longer than own, which is why its log is unset at the end of the test.
  ScopedEndpoint<LPC2KFlash_Server> other;  // now the current endpoint
  other.server->setLog(&others);
  const struct {
    const char* request;
    bool reachesHost;
  } cases[] = {
      {"detect base:{ 0x0  } bi:0x5 ", true},
      {"start_block_erase bi:0x5 block:0x1 einfo_set:0x1 ", true},
      {"copy_to_flash bi:0x5 block:0x2 buf_start_addr:{ 0x040001000  } "
       "buf_end_addr:{ 0x040001200  } flash_start_addr:{ 0x000002000  } einfo_set:0x0 ",
       true},
      {"driver_valid bi:0x5 arch_info:{ count:0x0 data:(0x0 )[  ]  } ", false},
      {"find_chip_in_db ti:0x7 bank:0x0 algorithms_in:0x1 geometry_in:0x1 userdir:\"\" "
       "sitedir:\"\" sitedefaultdir:\"\" ",
       true},
      {"block_crc bi:0x5 block:0x0 einfo_set:0x1 ", true},
      {"get_detect_rank ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    own.lines.clear();
    // The host's log grows across the rows, so a row's requests are the difference. They must
    // equal the SEND lines in own, while the other endpoint's log stays empty.
    const size_t before = host.log.size();
    auto msg = flash_test::incoming(c.request);
    auto reply = flash_test::outgoing();
    server->handleMessage(msg.get(), reply.get(), -1);
    size_t sent = 0;
    for (const std::string& line : own.lines) sent += line.rfind("SEND: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(sent, host.log.size() - before);
    EXPECT_EQ(sent > 0, c.reachesHost);
    EXPECT_TRUE(others.lines.empty());
    // Handling a request makes its own endpoint current for that time; without the restore, later
    // work meant for the other endpoint would go out on this one.
    EXPECT_EQ(currentFlashServer, other.server);
  }
  server->setLog(nullptr);
  delete flash_chip_db;
  flash_chip_db = nullptr;
}

}  // namespace
}  // namespace lpc2k_test
