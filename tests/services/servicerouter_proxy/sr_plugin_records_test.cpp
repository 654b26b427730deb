// Plugin protocol records: the bytes each list packs into, their print
// forms, unpacking through a field map whose ids differ from the packer's,
// missing members, and hostile counts that claim more elements than the
// record holds.
#include "services/servicerouter_proxy/sr_plugin_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/fake_router.h"
#include "services/servicerouter_proxy/sr_plugin_protocol.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/stp_transport/stp_binary.h"
#include "shared/stp_transport/stp_log.h"

namespace {

using sr_test::BodyWriter;

// Builds a binary message and lets the callback fill its body. The serial is set only after the
// callback has run, so write must not count on it.
std::unique_ptr<STPMessage> outgoing(const std::function<void(STPMessage*)>& write) {
  auto msg = std::make_unique<STPMessage>(1, 2, STP_TYPE_BINARY, 3, 0, 0x2, 0, 0);
  write(msg.get());
  msg->setSerial(1);
  return msg;
}

// Gives the body bytes that a packer writes. The copy starts past the STP_HEADER_BYTES of the
// header, and the last four bytes are cut so that the result compares directly with
// BodyWriter().bytes(), which holds only the fields a test lists.
std::vector<uint8_t> packed(const std::function<void(STPMessage*)>& write) {
  auto msg = outgoing(write);
  const uint8_t* p = msg->packetBytes() + STP_HEADER_BYTES;
  std::vector<uint8_t> body(p, p + msg->bodyLength());
  body.resize(body.size() - 4);  // the closing zero word
  return body;
}

// Turns hand-made body bytes into a message as a reader gets it. The bytes go unchecked into an
// outgoing message, so malformed fields survive as written; its packet is then parsed by the
// constructor that takes a header and a body length.
std::unique_ptr<STPMessage> received(const std::vector<uint8_t>& body) {
  auto out = outgoing([&](STPMessage* m) {
    for (uint8_t b : body) m->buffer().putU8(b);
  });
  return std::make_unique<STPMessage>(out->packetBytes(), out->headerLength(), out->bodyLength());
}

// A log that keeps its text.
std::string printed(const std::function<void(STPLog*)>& print) {
  STPLog log;
  print(&log);
  return log.getText();
}

// Own ids map to themselves plus a shift, as a peer that knows more names.
struct ShiftedMap {
  std::vector<int32_t> ids;
  // With a shift of 3, own id 11 (count) maps to 14 and own id 12 (data) to 15, so an unpacker
  // that skips the map looks under the wrong id and the test sees it.
  explicit ShiftedMap(int32_t shift) {
    for (int32_t i = 0; i < SRF_COUNT; ++i) ids.push_back(i + shift);
  }
  SRFieldMap map() const {
    SRFieldMap m;
    // The returned map points into ids and owns nothing, so the ShiftedMap must outlive it. That
    // is why the tests keep it in a named local.
    m.map = ids.data();
    m.count = SRF_COUNT;
    return m;
  }
};

// Enters the record at id, unpacks, leaves.
template <class Record>
void unpack_record(STPMessage* msg, int32_t id, Record* r, const SRFieldMap& map) {
  // The id is the one in the message, already shifted by the caller, because binGetStruct is not
  // given the map; only the fields inside the record are looked up through it. The outcome of
  // binGetStruct is not checked, so plugin_unpack also runs when the record is absent, a case that
  // AbsentRecordsUnpackEmpty relies on. The saved window has to go back to binEndGetStruct, or
  // later reads would stay inside the record.
  STPBinWindow saved;
  binGetStruct(msg, id, &saved);
  plugin_unpack(r, msg, map);
  binEndGetStruct(msg, saved);
}

TEST(SrPluginRecordsTest, TextListsPackPrintAndRoundTrip) {
  char a[] = "a";
  // The null entry checks that a missing text stays distinct from an empty one on the wire and
  // after unpacking, although both print as \"\".
  char* items[] = {a, nullptr};
  CountedStringArray two{2, items};
  const int32_t list = SRF_name_list;
  // A text list writes its count twice under id 11 and then one data field under id 12 for each
  // element. plugin_pack writes only these members, so the caller opens and closes the surrounding
  // record, with mark linking the two calls.
  EXPECT_EQ(
      packed([&](STPMessage* m) {
        int32_t mark = 0;
        binBeginStruct(m, list, &mark);
        plugin_pack(&two, m);
        binEndStruct(m, mark);
      }),
      BodyWriter().begin(list).u4(11, 2).u4(11, 2).str(12, "a").str(12, nullptr).end().bytes());
  EXPECT_EQ(printed([&](STPLog* l) { plugin_print(&two, l); }), "{count:0x2 data:\"a\", \"\", }");

  // An empty list still writes both counts, with no data field behind them.
  CountedStringArray empty;
  EXPECT_EQ(packed([&](STPMessage* m) { plugin_pack(&empty, m); }),
            BodyWriter().u4(11, 0).u4(11, 0).bytes());
  EXPECT_EQ(printed([&](STPLog* l) { plugin_print(&empty, l); }), "{count:0x0 data:}");

  // The peer numbers its fields differently: each lookup goes through the map.
  const ShiftedMap shifted(3);
  auto msg = received(
      BodyWriter().begin(list + 3).u4(14, 2).u4(14, 2).str(15, "a").str(15, nullptr).end().bytes());
  CountedStringArray back;
  unpack_record(msg.get(), list + 3, &back, shifted.map());
  ASSERT_EQ(back.count, 2);
  EXPECT_STREQ(back.data[0], "a");
  // The null written by str(15, nullptr) comes back as null and not as an empty string.
  EXPECT_EQ(back.data[1], nullptr);
  plugin_free(&back);

  // A count of zero leaves data null, so there is no array to free here.
  auto none = received(BodyWriter().begin(list).u4(11, 0).u4(11, 0).end().bytes());
  CountedStringArray nothing;
  const ShiftedMap unshifted(0);
  unpack_record(none.get(), list, &nothing, unshifted.map());
  EXPECT_EQ(nothing.count, 0);
  EXPECT_EQ(nothing.data, nullptr);
}

// Unlike text lists, a number list writes its count once and then a single data field holding the
// whole array. That field is present with zero elements too, so a reader finds the same two fields
// whatever the length.
TEST(SrPluginRecordsTest, NumberListsCarryTheirArrayFieldEvenWhenEmpty) {
  uint32_t values[] = {5, 6};
  CountedU4Array two{2, values};
  EXPECT_EQ(packed([&](STPMessage* m) { plugin_pack(&two, m); }),
            BodyWriter().u4(11, 2).counted(12, {5, 6}).bytes());
  EXPECT_EQ(printed([&](STPLog* l) { plugin_print(&two, l); }), "{count:0x2 data:0x5, 0x6, }");
  CountedU4Array empty;
  plugin_init(&empty);
  EXPECT_EQ(packed([&](STPMessage* m) { plugin_pack(&empty, m); }),
            BodyWriter().u4(11, 0).counted(12, {}).bytes());

  const ShiftedMap shifted(1);
  // With a shift of 1 the count moves from 11 to 12 and the data from 12 to 13. The record id 9 is
  // passed as it stands to both the writer and unpack_record, so it needs no shift.
  auto msg = received(BodyWriter().begin(9).u4(12, 2).counted(13, {5, 6}).end().bytes());
  CountedU4Array back;
  unpack_record(msg.get(), 9, &back, shifted.map());
  ASSERT_EQ(back.count, 2);
  EXPECT_EQ(back.data[0], 5u);
  EXPECT_EQ(back.data[1], 6u);
  plugin_free(&back);
}

TEST(SrPluginRecordsTest, PluginListsPackPrintAndUnpack) {
  ConnectedPluginInfoList list;
  list.count = 1;
  list.data = static_cast<ConnectedPluginInfo*>(gen_calloc_hook(1, sizeof(ConnectedPluginInfo)));
  // Zeroed memory alone would give a _pid and _pluginID of 0. Constructing the element in place
  // applies its defaults, and the -1 of both ids prints as 0xffffffff below.
  new (&list.data[0]) ConnectedPluginInfo();
  EXPECT_EQ(printed([&](STPLog* l) { plugin_print(&list, l); }),
            "{count:0x1 data:{_persistent:0x0 _exec:\"\" _pid:0xffffffff _pluginID:0xffffffff "
            "_onSameHostAsCaller:0x0}, }");
  list.data[0]._persistent = true;
  list.data[0]._exec = gen_strdup("svc");
  list.data[0]._pid = 77;
  list.data[0]._pluginID = 3;
  // Members are packed in the order they print, not by id: _persistent is 2, _exec 0, _pid 3,
  // _pluginID 4 and _onSameHostAsCaller 1. The ids follow the byte order of the names.
  EXPECT_EQ(packed([&](STPMessage* m) { plugin_pack(&list, m); }), BodyWriter()
                                                                       .u4(11, 1)
                                                                       .u4(11, 1)
                                                                       .begin(12)
                                                                       .u1(2, 1)
                                                                       .str(0, "svc")
                                                                       .u4(3, 77)
                                                                       .u4(4, 3)
                                                                       .u1(1, 0)
                                                                       .end()
                                                                       .bytes());

  // Two entries from a peer with other ids; the second lacks _pid, which
  // then reads as 0 rather than the default -1.
  const ShiftedMap shifted(2);
  // The shift of 2 applies inside the nested records too: count 11 becomes 13, data 12 becomes 14,
  // and _exec moves from 0 to 2.
  auto msg = received(BodyWriter()
                          .begin(46)
                          .u4(13, 2)
                          .u4(13, 2)
                          .begin(14)
                          .u1(4, 1)
                          .str(2, "one")
                          .u4(5, 10)
                          .u4(6, 1)
                          .u1(3, 1)
                          .end()
                          .begin(14)
                          .str(2, "two")
                          .u4(6, 2)
                          .end()
                          .end()
                          .bytes());
  ConnectedPluginInfoList back;
  unpack_record(msg.get(), 46, &back, shifted.map());
  ASSERT_EQ(back.count, 2);
  EXPECT_TRUE(back.data[0]._persistent);
  EXPECT_STREQ(back.data[0]._exec, "one");
  EXPECT_EQ(back.data[0]._pid, 10);
  EXPECT_EQ(back.data[0]._pluginID, 1);
  EXPECT_TRUE(back.data[0]._onSameHostAsCaller);
  // The second entry also lacks both flags, and they read as false.
  EXPECT_FALSE(back.data[1]._persistent);
  EXPECT_STREQ(back.data[1]._exec, "two");
  EXPECT_EQ(back.data[1]._pid, 0);
  EXPECT_EQ(back.data[1]._pluginID, 2);
}

// Allocation hooks that remember the largest request.
struct LargestRequest {
  // The members are static because the hook is a plain function pointer and has no object to
  // reach. Only one instance may live at a time: a second would save calloc_hook itself as the
  // hook to forward to, and the next allocation would recurse without end.
  static uint64_t largest;
  static void* calloc_hook(uint64_t count, uint64_t size) {
    if (count * size > largest) largest = count * size;
    return saved(count, size);
  }
  static gen_calloc_fn saved;
  LargestRequest() {
    largest = 0;
    // The old hook has to be saved before the new one goes in, since calloc_hook forwards each
    // request to it.
    saved = gen_calloc_hook;
    gen_calloc_hook = &calloc_hook;
  }
  ~LargestRequest() { gen_calloc_hook = saved; }
};
uint64_t LargestRequest::largest = 0;
gen_calloc_fn LargestRequest::saved = nullptr;

TEST(SrPluginRecordsTest, HostileCountsAreBoundedByTheBytesPresent) {
  const ShiftedMap unshifted(0);
  const SRFieldMap identity = unshifted.map();
  struct Row {
    const char* what;
    uint32_t claimed;
    std::vector<const char*> texts;
    // The number of elements that must come out: the smaller of the claim, read as signed, and the
    // texts present. 0xFFFFFFFF reads as -1 and gives 0 even with a text behind it, while
    // 0x7FFFFFFF with two texts gives 2.
    int32_t count;
  };
  const Row rows[] = {
      {"more than present", 0x7FFFFFFF, {"x", "y"}, 2},
      {"negative", 0xFFFFFFFF, {"x"}, 0},
      {"zero with texts behind", 0, {"x"}, 0},
      {"fewer than present", 1, {"x", "y"}, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    BodyWriter w;
    // Both count fields carry the same claim, so neither can correct the other.
    w.begin(36).u4(11, r.claimed).u4(11, r.claimed);
    for (const char* t : r.texts) w.str(12, t);
    auto msg = received(w.end().bytes());
    CountedStringArray list;
    // Created after the message is built, so that only the allocations made while unpacking are
    // measured.
    LargestRequest watch;
    unpack_record(msg.get(), 36, &list, identity);
    EXPECT_EQ(list.count, r.count);  // never more elements than the record holds
    EXPECT_EQ(list.count == 0, list.data == nullptr);
    // Two 8-byte pointers need 16 bytes, while an array sized by the claim of 0x7FFFFFFF would ask
    // for about 16 GiB. The limit shows that the claim does not set the allocation size.
    EXPECT_LE(LargestRequest::largest, 64u);
    for (int32_t i = 0; i < list.count; ++i) EXPECT_NE(list.data[i], nullptr);
    plugin_free(&list);
  }

  // A plugin list claiming two billion entries with none present.
  auto msg = received(BodyWriter().begin(44).u4(11, 2000000000).u4(11, 2000000000).end().bytes());
  ConnectedPluginInfoList plugins;
  {
    LargestRequest watch;
    unpack_record(msg.get(), 44, &plugins, identity);
    EXPECT_EQ(plugins.count, 0);
    EXPECT_LE(LargestRequest::largest, 64u);
  }
  // A number list whose count field lies: count is what the array holds.
  auto numbers = received(BodyWriter().begin(54).u4(11, 1000).counted(12, {7}).end().bytes());
  CountedU4Array rns;
  unpack_record(numbers.get(), 54, &rns, identity);
  EXPECT_EQ(rns.count, 1);
  plugin_free(&rns);
  // An array field whose own count exceeds its bytes.
  auto lying = received(BodyWriter()
                            .begin(54)
                            .u4(11, 3)
                            .word((12u << 8) | 0x50)
                            .word(8)
                            .word(0x40000000)
                            .word(1)
                            .end()
                            .bytes());
  CountedU4Array cut;
  {
    LargestRequest watch;
    unpack_record(lying.get(), 54, &cut, identity);
    // One value follows the claimed 0x40000000, so at most one may come out. The claim is chosen
    // well for this: at four bytes each it makes 2^32 bytes, which is 0 in 32-bit arithmetic, so a
    // bound computed that way would let it through.
    EXPECT_LE(cut.count, 1);
    EXPECT_LE(LargestRequest::largest, 64u);
  }
  plugin_free(&cut);
}

TEST(SrPluginRecordsTest, AbsentRecordsUnpackEmpty) {
  // The body has one unrelated field, so none of the three record ids below is found and each list
  // must keep its empty state.
  auto msg = received(BodyWriter().u4(3, 1).bytes());
  const ShiftedMap unshifted(0);
  const SRFieldMap identity = unshifted.map();
  CountedStringArray texts;
  unpack_record(msg.get(), 36, &texts, identity);
  EXPECT_EQ(texts.count, 0);
  EXPECT_EQ(texts.data, nullptr);
  CountedU4Array numbers;
  unpack_record(msg.get(), 54, &numbers, identity);
  EXPECT_EQ(numbers.count, 0);
  ConnectedPluginInfoList plugins;
  unpack_record(msg.get(), 44, &plugins, identity);
  EXPECT_EQ(plugins.count, 0);
  EXPECT_EQ(plugins.data, nullptr);
  // No map at all: every field reads as absent.
  auto full = received(BodyWriter().begin(36).u4(11, 1).u4(11, 1).str(12, "x").end().bytes());
  // This time the record and its fields are there, but a default map translates no id, so the text
  // is not picked up. Reusing texts is fine because the earlier unpack left it empty.
  unpack_record(full.get(), 36, &texts, SRFieldMap());
  EXPECT_EQ(texts.count, 0);
}

}  // namespace
