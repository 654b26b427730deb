// Request dispatch: each request's body reaches its driver operation with
// the right arguments, and the operation's results come back as the exact
// reply body and log lines.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/flash/flash_test_util.h"
#include "services/flash/flashdriver_protocol.h"
#include "services/flash/flashdriver_server.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

namespace {

using flash_test::body;
using flash_test::incoming;
using flash_test::outgoing;

// Formats through a fixed 512-byte buffer, and vsnprintf cuts longer output at 511 characters
// without any sign. An expected call string has to stay below that length to be compared whole.
std::string fmt(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Prints the high word first, each half padded to eight digits, so the result is always 16 digits.
// The request address 0x100000000 has high 1 and low 0 and becomes 0000000100000000.
std::string addr(gadr a) { return fmt("%08x%08x", a.high, a.low); }
// Gives a null pointer a visible form, since passing null to %s is undefined. The expected calls
// rely on it to show that the driver received no string at all, as opposed to an empty one.
std::string text(const char* s) { return s != nullptr ? s : "null"; }
// Reads exactly count elements, so the output shows what a driver honouring the count would see,
// not what else the array holds. The bytes 0x12 and 0x0 give [12 0]; a count of zero gives []
// without touching data.
std::string bytes(const CountedU1Array* a) {
  std::string s = "[";
  for (int32_t i = 0; i < a->count; ++i) s += fmt(i ? " %x" : "%x", a->data[i]);
  return s + "]";
}

// Builds an array for a driver to hand out as a result. The storage comes from gen_calloc_hook, in
// line with the gen_strdup strings the other operations return; the helper keeps no pointer to it,
// so ownership goes with the returned struct.
CountedU1Array newBytes(std::initializer_list<uint8_t> values) {
  CountedU1Array a;
  a.count = static_cast<int32_t>(values.size());
  a.data = static_cast<uint8_t*>(gen_calloc_hook(values.size(), 1));
  int32_t i = 0;
  for (uint8_t v : values) a.data[i++] = v;
  return a;
}

// Records every call and answers with fixed, recognisable results.
class RecordingDriver : public FlashDriver_Server {
 public:
  // There is no transport: the tests call handleMessage directly. The zero route numbers ask for
  // the defaults, which the identity test reads back as 2 and 1.
  RecordingDriver() : FlashDriver_Server(nullptr, 0, 0) {}
  // One entry per operation run, in call order. It grows until a test clears it, so a comparison
  // with a single expected entry needs a clear, or a fresh driver, first.
  std::vector<std::string> calls;

  // The unnamed third flag is geometry_selected, which is deliberately not written. The reply's
  // geometry_selected:0x0 therefore shows the value the dispatch itself put there before the call.
  void detect(gadr base, uint64_t bi, bool* detected, bool* algorithms, bool*,
              const char* option) override {
    // The cast is needed because uint64_t is unsigned long on some platforms, while %llx in a
    // variadic call takes unsigned long long.
    calls.push_back(fmt("detect(%s,0x%llx,%s)", addr(base).c_str(), (unsigned long long)bi,
                        text(option).c_str()));
    *detected = true;
    *algorithms = true;
  }
  // 40 comes back as rank:0x28, so the reply also shows that numbers travel in hexadecimal.
  void getDetectRank(int32_t* rank) override {
    calls.push_back("getDetectRank()");
    *rank = 40;
  }
  // The one operation here that reports an error, and only when asked to. With einfo_set the id -1
  // appears in the reply as 0xffffffff next to the text; without it einfo stays as the dispatch
  // prepared it.
  void startBlockErase(uint64_t bi, int32_t block, bool einfo_set,
                       FlashDriverEinfo* einfo) override {
    calls.push_back(fmt("startBlockErase(0x%llx,%d,%d)", (unsigned long long)bi, block, einfo_set));
    if (einfo_set) {
      einfo->id = -1;
      einfo->str = gen_strdup("erase failed");
    }
  }
  // The einfo parameter is unnamed and untouched, here and in the operations below, so their
  // replies carry the empty record, id 0 and a null string.
  void blockEraseDone(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo*,
                      bool* done) override {
    calls.push_back(fmt("blockEraseDone(0x%llx,%d,%d)", (unsigned long long)bi, block, einfo_set));
    *done = true;
  }
  // The three addresses have the same type, so a swapped pair would compile. The table row gives
  // each a different value, which makes any mix-up visible in the recorded call.
  void copyToFlash(uint64_t bi, int32_t block, gadr from, gadr to, gadr flash, bool einfo_set,
                   FlashDriverEinfo*) override {
    calls.push_back(fmt("copyToFlash(0x%llx,%d,%s,%s,%s,%d)", (unsigned long long)bi, block,
                        addr(from).c_str(), addr(to).c_str(), addr(flash).c_str(), einfo_set));
  }
  // Records the buffer's contents as well as the scalars, so a lost or altered byte shows. The
  // row's second byte is 0x0, which would vanish if the data were handled as a C string.
  void programDirect(uint64_t bi, int32_t block, const CountedU1Array* buffer, gadr start,
                     bool einfo_set, FlashDriverEinfo*) override {
    calls.push_back(fmt("programDirect(0x%llx,%d,%s,%s,%d)", (unsigned long long)bi, block,
                        bytes(buffer).c_str(), addr(start).c_str(), einfo_set));
  }
  void verify(uint64_t bi, int32_t block, const CountedU1Array* buffer, bool einfo_set,
              FlashDriverEinfo*, bool* good) override {
    calls.push_back(fmt("verify(0x%llx,%d,%s,%d)", (unsigned long long)bi, block,
                        bytes(buffer).c_str(), einfo_set));
    *good = true;
  }
  void reset(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo*) override {
    calls.push_back(fmt("reset(0x%llx,%d,%d)", (unsigned long long)bi, block, einfo_set));
  }
  void asynchronousErase(uint64_t bi, bool* async) override {
    calls.push_back(fmt("asynchronousErase(0x%llx)", (unsigned long long)bi));
    *async = true;
  }
  // Records only the count and whether data is null, not the elements. The row sends an empty list
  // and expects a null pointer. The error text is an empty string rather than null, hence
  // err_msg:"" in the reply.
  void driverValid(uint64_t bi, const CountedU4Array* arch, bool* valid, char** err) override {
    calls.push_back(fmt("driverValid(0x%llx,%d,%s)", (unsigned long long)bi, arch->count,
                        arch->data == nullptr ? "null" : "data"));
    *valid = true;
    *err = gen_strdup("");
  }
  void getFlashType(uint64_t bi, int32_t* ftype) override {
    calls.push_back(fmt("getFlashType(0x%llx)", (unsigned long long)bi));
    *ftype = 2;
  }
  void driverVersion(uint64_t bi, char** str, int32_t size, bool einfo_set,
                     FlashDriverEinfo*) override {
    calls.push_back(fmt("driverVersion(0x%llx,%d,%d)", (unsigned long long)bi, size, einfo_set));
    *str = gen_strdup("v1");
  }
  // The unnamed flag stays unwritten and is reported as device_detected:0x0. One selection echoes
  // algorithms_in and the other is constantly true, so the inputs 1 and 0 must come back as 1 and
  // 1; a dispatch that reused the input fields for the results would return 1 and 0.
  void findChipInDb(uint64_t ti, int32_t bank, bool*, bool algorithms_in, bool geometry_in,
                    bool* algorithms_selected, bool* geometry_selected, const char* userdir,
                    const char* sitedir, const char* sitedefaultdir) override {
    calls.push_back(fmt("findChipInDb(0x%llx,%d,%d,%d,%s,%s,%s)", (unsigned long long)ti, bank,
                        algorithms_in, geometry_in, text(userdir).c_str(), text(sitedir).c_str(),
                        text(sitedefaultdir).c_str()));
    *algorithms_selected = algorithms_in;
    *geometry_selected = true;
  }
  void getAgentSize(uint64_t bi, int32_t* size) override {
    calls.push_back(fmt("getAgentSize(0x%llx)", (unsigned long long)bi));
    *size = 512;
  }
  // The value is written in two forms: the reply body has 0x01234abcd, a high part of 0 followed
  // by eight low digits, while the log line has plain 0x1234abcd.
  void blockCrc(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo*,
                uint64_t* crc) override {
    calls.push_back(fmt("blockCrc(0x%llx,%d,%d)", (unsigned long long)bi, block, einfo_set));
    *crc = 0x1234abcd;
  }
  // Returns three bytes whatever size was requested; the table row asks for three so that request
  // and answer agree.
  void readArray(uint64_t bi, gadr address, int32_t size, CountedU1Array* data, bool einfo_set,
                 FlashDriverEinfo*) override {
    calls.push_back(fmt("readArray(0x%llx,%s,%d,%d)", (unsigned long long)bi,
                        addr(address).c_str(), size, einfo_set));
    *data = newBytes({0xa0, 0xa1, 0xa2});
  }
  void blockErased(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo*,
                   bool* erased) override {
    calls.push_back(fmt("blockErased(0x%llx,%d,%d)", (unsigned long long)bi, block, einfo_set));
    *erased = true;
  }
  // The two map bytes match the map_bytes of 2 in the table row. One is nonzero and one zero, so
  // both values are seen in the reply.
  void blankMap(uint64_t bi, int32_t block, int32_t page_bytes, CountedU1Array* map,
                int32_t map_bytes, bool einfo_set, FlashDriverEinfo*) override {
    calls.push_back(fmt("blankMap(0x%llx,%d,%d,%d,%d)", (unsigned long long)bi, block, page_bytes,
                        map_bytes, einfo_set));
    *map = newBytes({1, 0});
  }
};

// Gives each test a fresh driver with both logs attached. The logs are members of the fixture and
// are destroyed after TearDown, so they outlive the driver's use of them.
class FlashDispatch : public testing::Test {
 protected:
  void SetUp() override {
    driver = new RecordingDriver();
    // The send log collects the REPLY lines and the receive log the RECV lines. Keeping them apart
    // lets a test check that one was written without the other.
    driver->setSendLog(&sendLog);
    driver->setRecvLog(&recvLog);
  }
  // The driver is given up through release() and not deleted directly, so no test may use the
  // pointer after this.
  void TearDown() override { driver->release(); }

  // Dispatches body with the given index; returns the reply body.
  std::string dispatch(const std::string& request, int32_t index, bool wantReply = true) {
    // Both messages live only for this call. The result is copied into a string before they go, so
    // callers can compare it freely.
    auto msg = incoming(request);
    auto reply = outgoing();
    // Without wantReply the dispatch gets a null reply. The local reply message then stays empty,
    // and the function returns an empty string.
    driver->handleMessage(msg.get(), wantReply ? reply.get() : nullptr, index);
    return body(reply.get());
  }

  RecordingDriver* driver = nullptr;
  flash_test::LineLog sendLog;
  flash_test::LineLog recvLog;
};

// The einfo part of a reply when the operation reported nothing. The body writes the missing text
// as null, whereas the log line for the same record shows "".
const char kNoEinfo[] = "einfo:{ id:0x0 str:null  } ";

// One request with everything it should cause. The first word of the request is its name, and the
// test cuts it off at the first space, so even a request without fields, such as get_detect_rank,
// needs the trailing space.
struct Row {
  const char* request;
  const char* call;
  // Log lines include their newline, because LineLog stores each line exactly as it is handed
  // over.
  const char* recv;
  const char* reply;
  const char* replyLine;
};

// Comparisons are exact, down to double spaces and trailing blanks. Body and log differ in form: a
// buffer is data:(0x2 )[ 0x1 0x0  ] in the body but data:0x1, 0x0, in the log, and an address
// loses its braces and 0x prefix there.
const Row kRows[] = {
    {"asynchronous_erase bi:0x4 ", "asynchronousErase(0x4)", "RECV: asynchronous_erase: bi:0x4\n",
     "async:0x1 ", "REPLY: asynchronous_erase: async:0x1\n"},
    {"blank_map bi:0x1 block:0x2 page_bytes:0x200 map_bytes:0x2 einfo_set:0x1 ",
     "blankMap(0x1,2,512,2,1)",
     "RECV: blank_map: bi:0x1, block:0x2, page_bytes:0x200, map_bytes:0x2, einfo_set:0x1\n",
     "map:{ count:0x2 data:(0x2 )[ 0x1 0x0  ]  } einfo:{ id:0x0 str:null  } ",
     "REPLY: blank_map: map:{count:0x2 data:0x1, 0x0, }, einfo:{id:0x0 str:\"\"}\n"},
    {"block_crc bi:0x1 block:0x0 einfo_set:0x0 ", "blockCrc(0x1,0,0)",
     "RECV: block_crc: bi:0x1, block:0x0, einfo_set:0x0\n",
     "einfo:{ id:0x0 str:null  } crc:0x01234abcd ",
     "REPLY: block_crc: einfo:{id:0x0 str:\"\"}, crc:0x1234abcd\n"},
    {"block_erase_done bi:0x1 block:0x5 einfo_set:0x0 ", "blockEraseDone(0x1,5,0)",
     "RECV: block_erase_done: bi:0x1, block:0x5, einfo_set:0x0\n",
     "einfo:{ id:0x0 str:null  } done:0x1 ",
     "REPLY: block_erase_done: einfo:{id:0x0 str:\"\"}, done:0x1\n"},
    {"block_erased bi:0x1 block:0x6 einfo_set:0x1 ", "blockErased(0x1,6,1)",
     "RECV: block_erased: bi:0x1, block:0x6, einfo_set:0x1\n",
     "einfo:{ id:0x0 str:null  } erased:0x1 ",
     "REPLY: block_erased: einfo:{id:0x0 str:\"\"}, erased:0x1\n"},
    {"copy_to_flash bi:0x1 block:0x2 buf_start_addr:{ 0x040000000  } "
     "buf_end_addr:{ 0x040000100  } flash_start_addr:{ 0x000002000  } einfo_set:0x1 ",
     "copyToFlash(0x1,2,0000000040000000,0000000040000100,0000000000002000,1)",
     "RECV: copy_to_flash: bi:0x1, block:0x2, buf_start_addr:0000000040000000, "
     "buf_end_addr:0000000040000100, flash_start_addr:0000000000002000, einfo_set:0x1\n",
     kNoEinfo, "REPLY: copy_to_flash: einfo:{id:0x0 str:\"\"}\n"},
    {"detect base:{ 0x040000000  } bi:0x7 option:\"fast\" ",
     "detect(0000000040000000,0x7,fast)",
     "RECV: detect: base:0000000040000000, bi:0x7, option:\"fast\"\n",
     "detected:0x1 algorithms_selected:0x1 geometry_selected:0x0 ",
     "REPLY: detect: detected:0x1, algorithms_selected:0x1, geometry_selected:0x0\n"},
    // without an option the driver gets none and the line shows ""
    {"detect base:{ 0x0  } bi:0x1 ", "detect(0000000000000000,0x1,null)",
     "RECV: detect: base:0000000000000000, bi:0x1, option:\"\"\n",
     "detected:0x1 algorithms_selected:0x1 geometry_selected:0x0 ",
     "REPLY: detect: detected:0x1, algorithms_selected:0x1, geometry_selected:0x0\n"},
    {"driver_valid bi:0x5 arch_info:{ count:0x0 data:(0x0 )[  ]  } ", "driverValid(0x5,0,null)",
     "RECV: driver_valid: bi:0x5, arch_info:{count:0x0 data:}\n", "valid:0x1 err_msg:\"\" ",
     "REPLY: driver_valid: valid:0x1, err_msg:\"\"\n"},
    {"driver_version bi:0x1 size:0x10 einfo_set:0x0 ", "driverVersion(0x1,16,0)",
     "RECV: driver_version: bi:0x1, size:0x10, einfo_set:0x0\n",
     "str:\"v1\" einfo:{ id:0x0 str:null  } ",
     "REPLY: driver_version: str:\"v1\", einfo:{id:0x0 str:\"\"}\n"},
    // the two flags in and the two selections out are four fields
    {"find_chip_in_db ti:0x9 bank:0x1 algorithms_in:0x1 geometry_in:0x0 userdir:\"/u\" "
     "sitedir:\"/s\" sitedefaultdir:null ",
     "findChipInDb(0x9,1,1,0,/u,/s,null)",
     "RECV: find_chip_in_db: ti:0x9, bank:0x1, algorithms_in:0x1, geometry_in:0x0, "
     "userdir:\"/u\", sitedir:\"/s\", sitedefaultdir:\"\"\n",
     "device_detected:0x0 algorithms_selected:0x1 geometry_selected:0x1 ",
     "REPLY: find_chip_in_db: device_detected:0x0, algorithms_selected:0x1, "
     "geometry_selected:0x1\n"},
    {"get_agent_size bi:0x1 ", "getAgentSize(0x1)", "RECV: get_agent_size: bi:0x1\n",
     "size:0x200 ", "REPLY: get_agent_size: size:0x200\n"},
    {"get_detect_rank ", "getDetectRank()", "RECV: get_detect_rank: \n", "rank:0x28 ",
     "REPLY: get_detect_rank: rank:0x28\n"},
    {"get_flash_type bi:0x3 ", "getFlashType(0x3)", "RECV: get_flash_type: bi:0x3\n",
     "ftype:0x2 ", "REPLY: get_flash_type: ftype:0x2\n"},
    {"program_direct bi:0x1 block:0x2 buffer:{ count:0x2 data:(0x2 )[ 0x12 0x0  ]  } "
     "start_addr:{ 0x100000000  } einfo_set:0x0 ",
     "programDirect(0x1,2,[12 0],0000000100000000,0)",
     "RECV: program_direct: bi:0x1, block:0x2, buffer:{count:0x2 data:0x12, 0x0, }, "
     "start_addr:0000000100000000, einfo_set:0x0\n",
     kNoEinfo, "REPLY: program_direct: einfo:{id:0x0 str:\"\"}\n"},
    {"read_array bi:0x1 address:{ 0x0  } size:0x3 einfo_set:0x1 ",
     "readArray(0x1,0000000000000000,3,1)",
     "RECV: read_array: bi:0x1, address:0000000000000000, size:0x3, einfo_set:0x1\n",
     "data:{ count:0x3 data:(0x3 )[ 0xa0 0xa1 0xa2  ]  } einfo:{ id:0x0 str:null  } ",
     "REPLY: read_array: data:{count:0x3 data:0xa0, 0xa1, 0xa2, }, einfo:{id:0x0 str:\"\"}\n"},
    {"reset bi:0x1 block:0x0 einfo_set:0x0 ", "reset(0x1,0,0)",
     "RECV: reset: bi:0x1, block:0x0, einfo_set:0x0\n", kNoEinfo,
     "REPLY: reset: einfo:{id:0x0 str:\"\"}\n"},
    {"start_block_erase bi:0x2 block:0x3 einfo_set:0x1 ", "startBlockErase(0x2,3,1)",
     "RECV: start_block_erase: bi:0x2, block:0x3, einfo_set:0x1\n",
     "einfo:{ id:0xffffffff str:\"erase failed\"  } ",
     "REPLY: start_block_erase: einfo:{id:0xffffffff str:\"erase failed\"}\n"},
    // the reply carries einfo also when none was asked for
    {"start_block_erase bi:0x2 block:0x3 einfo_set:0x0 ", "startBlockErase(0x2,3,0)",
     "RECV: start_block_erase: bi:0x2, block:0x3, einfo_set:0x0\n", kNoEinfo,
     "REPLY: start_block_erase: einfo:{id:0x0 str:\"\"}\n"},
    {"verify bi:0x1 block:0x1 buffer:{ count:0x1 data:(0x1 )[ 0xff  ]  } einfo_set:0x0 ",
     "verify(0x1,1,[ff],0)",
     "RECV: verify: bi:0x1, block:0x1, buffer:{count:0x1 data:0xff, }, einfo_set:0x0\n",
     "einfo:{ id:0x0 str:null  } good:0x1 ",
     "REPLY: verify: einfo:{id:0x0 str:\"\"}, good:0x1\n"},
};

TEST_F(FlashDispatch, EachRequestReachesItsOperationAndRepliesExactly) {
  for (const Row& row : kRows) {
    // Resolved by the first word (index -1) and by the id the endpoint gave.
    std::string name(row.request, std::string(row.request).find(' '));
    const int32_t id = driver->findHandledId(name.c_str());
    // Stops the test on an unknown name. A negative id would otherwise be passed on as an index,
    // and -1 would merely repeat the lookup by name.
    ASSERT_GE(id, 0) << name;
    for (int32_t index : {-1, id}) {
      SCOPED_TRACE(std::string(row.request) + " index " + std::to_string(index));
      // All three records are cleared in each round, since the checks below expect exactly one
      // entry in each.
      driver->calls.clear();
      sendLog.lines.clear();
      recvLog.lines.clear();
      // This has to come first: the dispatch inside it fills the records that the next three
      // checks compare.
      EXPECT_EQ(dispatch(row.request, index), row.reply);
      EXPECT_EQ(driver->calls, std::vector<std::string>{row.call});
      EXPECT_EQ(recvLog.lines, std::vector<std::string>{row.recv});
      EXPECT_EQ(sendLog.lines, std::vector<std::string>{row.replyLine});
    }
  }
}

// A buffer that carries fewer bytes than its count gives fails the request
// before the driver sees it, whether or not error information was asked for:
// programming or comparing the bytes that came would pass for the whole.
TEST_F(FlashDispatch, ARequestWhoseBufferArrivedShortFailsBeforeTheDriver) {
  // The counts are hexadecimal in the request and decimal in the message: 0x10 with two elements
  // gives "2 of the 16", and 0x40000000 with three gives "3 of the 1073741824". The second case
  // has einfo_set 0 and still expects the error.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"program_direct bi:0x1 block:0x2 buffer:{ count:0x10 data:(0x10 )[ 0x12 0x0  ]  } "
       "start_addr:{ 0x0  } einfo_set:0x1 ",
       "einfo:{ id:0xffffffff str:\"program_direct: buffer holds 2 of the 16 bytes of its count\"  } "},
      {"program_direct bi:0x1 block:0x2 buffer:{ count:0x40000000 data:(0x40000000 )[ 0x1 0x2 0x3  ]  "
       "} start_addr:{ 0x0  } einfo_set:0x0 ",
       "einfo:{ id:0xffffffff str:\"program_direct: buffer holds 3 of the 1073741824 bytes of its "
       "count\"  } "},
      {"verify bi:0x1 block:0x1 buffer:{ count:0x2 data:(0x2 )[ 0xff  ]  } einfo_set:0x1 ",
       "einfo:{ id:0xffffffff str:\"verify: buffer holds 1 of the 2 bytes of its count\"  } good:0x0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    driver->calls.clear();
    EXPECT_EQ(dispatch(c.request, -1), c.reply);
    // The reply alone would not prove that the driver was left out; an empty call list does.
    EXPECT_TRUE(driver->calls.empty());
  }
  // A count below the elements is the host's own word: the driver runs.
  dispatch("program_direct bi:0x1 block:0x2 buffer:{ count:0x1 data:(0x2 )[ 0x12 0x0  ]  } "
           "start_addr:{ 0x0  } einfo_set:0x1 ",
           -1);
  // With count 1 and two elements the driver sees [12] only. The list was left empty by the loop
  // above, so this call is its single entry.
  EXPECT_EQ(driver->calls, std::vector<std::string>{"programDirect(0x1,2,[12],0000000000000000,1)"});
}

TEST_F(FlashDispatch, WithoutReplyOrLogsTheOperationStillRuns) {
  dispatch("read_array bi:0x1 address:{ 0x0  } size:0x3 einfo_set:0x1 ", -1, false);
  // The result of the dispatch is empty here by design, so the recorded call is the evidence that
  // the operation ran.
  EXPECT_EQ(driver->calls.size(), 1u);
  EXPECT_EQ(recvLog.lines.size(), 1u);
  EXPECT_TRUE(sendLog.lines.empty());  // no REPLY line without a reply

  // Null detaches a log. The next request must then run and reply as usual with nowhere to write
  // its lines.
  driver->setSendLog(nullptr);
  driver->setRecvLog(nullptr);
  EXPECT_EQ(dispatch("get_detect_rank ", -1), "rank:0x28 ");
  // Two because the list was not cleared in between: read_array first, then get_detect_rank.
  EXPECT_EQ(driver->calls.size(), 2u);
}

// Covers an unknown name, a mere prefix of a known one, indexes out of range and an empty body.
// Only -1 means lookup by name: with 18 or -2 the valid name detect in the body must not rescue
// the request. kRows has 18 different requests, so 18 is one past the last when counting from 0.
TEST_F(FlashDispatch, UnknownRequestsRunNothingAndLogNothing) {
  for (auto [request, index] : std::vector<std::pair<const char*, int32_t>>{
           {"erase_everything bi:0x1 ", -1},
           {"detec base:{ 0x0 } ", -1},
           {"detect base:{ 0x0 } ", 18},
           {"detect base:{ 0x0 } ", -2},
           {"", -1}}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(dispatch(request, index), "");
  }
  // Checked once after the loop, because nothing is cleared between the cases and any stray entry
  // would still be there.
  EXPECT_TRUE(driver->calls.empty());
  EXPECT_TRUE(recvLog.lines.empty());
  EXPECT_TRUE(sendLog.lines.empty());
}

TEST_F(FlashDispatch, IdentityAndScopeNamesWithDefaultRouteNumbers) {
  EXPECT_STREQ(driver->getGroupName(), "FlashDriver");
  EXPECT_STREQ(driver->getRoleName(), "server");
  EXPECT_STREQ(driver->getVstamp(), "1");
  EXPECT_EQ(driver->getNegotiateFlags(), 0u);
  EXPECT_EQ(driver->getTagCount(), 0);
  // The constructor was given zeros, so 2 and 1 are the defaults. They reappear in this order,
  // local then remote, inside the brackets of the scope names below.
  EXPECT_EQ(driver->getLocalRN(), 2);
  EXPECT_EQ(driver->getRemoteRN(), 1);
  EXPECT_EQ(driver->getHandledCount(), FLASHDRIVER_HANDLED_COUNT);
  EXPECT_EQ(driver->getSendCount(), FLASHDRIVER_SEND_COUNT);
  EXPECT_STREQ(driver->msgScopeName(driver->findHandledId("detect")),
               "FlashDriver[2,1]::msg_detect");
  const STPMessageSpec* read = driver->findOutgoing("target_read");
  // Must stop the test on null, because the pointer is used next to compute an index.
  ASSERT_NE(read, nullptr);
  // findOutgoing returns an entry of the driver's own send table, so subtracting the start of that
  // table gives the index sendScopeName takes. The subtraction is valid only while both pointers
  // belong to the same array.
  EXPECT_STREQ(driver->sendScopeName(static_cast<int32_t>(read - driver->getSendMessages())),
               "FlashDriver[2,1]::send_target_read");
  // The send table is the endpoint's own copy.
  EXPECT_NE(driver->getSendMessages(), flashdriver_send_table);
}

// A driver that overrides nothing answers every operation as unimplemented.
class BareDriver : public FlashDriver_Server {
 public:
  BareDriver() : FlashDriver_Server(nullptr, 0, 0) {}
};

TEST(FlashDriverDefaults, UnimplementedOperationsSayWhichOne) {
  // Several requests leave fields out, for example program_direct without buffer and start_addr.
  // They still reach the operation, so the expected error is the operation's own and not one about
  // a short buffer.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"block_erase_done bi:0x1 block:0x0 einfo_set:0x1 ",
       "einfo:{ id:0x5 str:\"Unimplemented driver function block erase done\"  } done:0x0 "},
      {"program_direct bi:0x1 block:0x0 einfo_set:0x1 ",
       "einfo:{ id:0x5 str:\"Unimplemented driver function program direct\"  } "},
      {"verify bi:0x1 block:0x0 einfo_set:0x1 ",
       "einfo:{ id:0x5 str:\"Unimplemented driver function verify\"  } good:0x0 "},
      {"reset bi:0x1 block:0x0 einfo_set:0x1 ",
       "einfo:{ id:0x5 str:\"Unimplemented driver function reset\"  } "},
      {"driver_version bi:0x1 size:0x10 einfo_set:0x1 ",
       "str:null einfo:{ id:0x5 str:\"Unimplemented driver function version\"  } "},
      {"block_erased bi:0x1 block:0x0 einfo_set:0x1 ",
       "einfo:{ id:0x5 str:\"Unimplemented driver function block_erased\"  } erased:0x0 "},
      {"blank_map bi:0x1 block:0x0 einfo_set:0x1 ",
       "map:{ count:0x0 data:(0x0 )[  ]  } einfo:{ id:0x5 str:\"Unimplemented driver function "
       "blank_map\"  } "},
      // read_array reports whatever einfo_set says
      {"read_array bi:0x1 einfo_set:0x0 ",
       "data:{ count:0x0 data:(0x0 )[  ]  } einfo:{ id:0x5 str:\"Unimplemented driver function "
       "read array\"  } "},
      // without einfo_set the others leave einfo alone
      {"reset bi:0x1 block:0x0 einfo_set:0x0 ", "einfo:{ id:0x0 str:null  } "},
      {"get_detect_rank ", "rank:0x0 "},
  };
  // One driver serves all the cases, as an unimplemented operation leaves nothing behind that the
  // next could see. It is released at the end of the test, after the hook check.
  auto* driver = new BareDriver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto msg = incoming(c.request);
    auto reply = outgoing();
    driver->handleMessage(msg.get(), reply.get(), -1);
    EXPECT_EQ(body(reply.get()), c.reply);
  }
  // The hook's default hands back its first argument: 0x1234 goes in and comes out, and the 7 has
  // no effect on the result.
  EXPECT_EQ(driver->lpc2k_block_crc_hook(0x1234, 7), 0x1234u);
  driver->release();
}

}  // namespace
