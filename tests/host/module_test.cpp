// The built module driven through its four service exports by the test host.
// Every test skips itself while the module lacks those exports. Tests that
// need a named service use the test-service module and its service name,
// given at build time or by the variables LPC2K_TEST_SERVICE_MODULE and
// LPC2K_TEST_SERVICE_NAME, and skip while there is none.
#include <cctype>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "test_host.h"

#ifndef LPC2K_TEST_SERVICE_MODULE
#define LPC2K_TEST_SERVICE_MODULE ""
#endif
#ifndef LPC2K_TEST_SERVICE_NAME
#define LPC2K_TEST_SERVICE_NAME ""
#endif

namespace test_host {
namespace {

// True only if the file can be opened for reading, so a file without read permission counts as
// absent.
bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

// The environment wins over the value given at build time, and a variable set to nothing counts as
// not set.
std::string from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Puts each entry on its own line for the failure messages.
std::string join(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// ---- the module itself, no service needed ----

class ModuleExports : public testing::Test {
 protected:
  // A module that cannot be loaded fails the test, while one that loads but lacks the exports
  // skips it. Either way gtest does not run the test body.
  void SetUp() override {
    ASSERT_TRUE(host_.load(LPC2K_MODULE_FILE)) << LPC2K_MODULE_FILE << ": " << host_.error();
    if (!host_.has_service_exports())
      GTEST_SKIP() << "the module does not export " << host_.missing_exports() << " yet";
  }
  TestHost host_;
};

TEST_F(ModuleExports, UnknownServiceIsRefusedAndLeavesNoPointerBehind) {
  // -1 is the refusal. The check after it asks whether the values the module hands back through
  // its output pointers were left untouched.
  EXPECT_EQ(host_.create("no service has this name"), -1);
  EXPECT_TRUE(host_.last_outputs().clear());
}

TEST_F(ModuleExports, IdsThatWereNeverGivenAreIgnored) {
  // No service is created in this test, so even 1 and 2, which a real service would get, are
  // unknown here. Zero, a negative id and the largest int32_t cover the ends of the range.
  for (int32_t id : {0, -1, 1, 2, 0x7fffffff}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(host_.negotiate(id), 0);
    EXPECT_EQ(host_.drive_idle(id), 0);
    host_.shutdown(id);
  }
  EXPECT_TRUE(TestHost::stray_calls().empty()) << join(TestHost::stray_calls());
}

// ---- a named service ----

class ModuleService : public testing::Test {
 protected:
  void SetUp() override {
    path_ = from_env("LPC2K_TEST_SERVICE_MODULE", LPC2K_TEST_SERVICE_MODULE);
    name_ = from_env("LPC2K_TEST_SERVICE_NAME", LPC2K_TEST_SERVICE_NAME);
    // These conditions come before the load: a missing file is a reason to skip, but a file that
    // exists and does not load is a failure.
    if (path_.empty() || name_.empty() || !file_exists(path_))
      GTEST_SKIP() << "no test-service module and service name yet";
    ASSERT_TRUE(host_.load(path_)) << path_ << ": " << host_.error();
    if (!host_.has_service_exports())
      GTEST_SKIP() << "the module does not export " << host_.missing_exports() << " yet";
  }

  void TearDown() override {
    // Four ids are enough. The tests hold at most three services at once, and ids start again at 1
    // when all are gone. has_link passes over those not in use.
    for (int32_t id = 1; id <= 4; ++id)
      if (host_.has_link(id)) {
        EXPECT_TRUE(host_.link(id).violations().empty()) << join(host_.link(id).violations());
      }
    EXPECT_TRUE(TestHost::stray_calls().empty()) << join(TestHost::stray_calls());
  }

  // A created and negotiated service.
  ServiceLink& service() {
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns a reference.
    const int32_t id = host_.create(name_);
    EXPECT_GT(id, 0);
    ServiceLink& link = host_.link(id);
    EXPECT_TRUE(link.negotiate());
    return link;
  }

  // The first message the service lists, for requests the tests send.
  static std::string first_message(const ServiceLink& link) {
    // Gives an empty name if no table has arrived or it lists no messages; the tests that need a
    // message then skip themselves.
    return link.peer() && !link.peer()->msgs.empty() ? link.peer()->msgs.front().name : "";
  }

  std::string path_;
  std::string name_;
  TestHost host_;
};

TEST_F(ModuleService, IdsCountFromOneAndStartAgainWhenAllAreGone) {
  EXPECT_EQ(host_.create("no service has this name"), -1);
  std::string otherCase = name_;
  // Bit 0x20 is the only difference between the two cases of an ASCII letter: 'A' is 0x41 and 'a'
  // is 0x61. Other characters are combined with 0 and stay the same. The cast is needed because
  // isalpha is undefined for negative values.
  for (char& c : otherCase) c = static_cast<char>(c ^ (std::isalpha(static_cast<unsigned char>(c)) ? 0x20 : 0));
  // A name without letters comes out unchanged and would be a valid service name, so the check is
  // left out then.
  if (otherCase != name_) {
    EXPECT_EQ(host_.create(otherCase), -1);  // letter case counts
  }
  EXPECT_EQ(host_.create(name_), 1);  // the failures used no id
  EXPECT_EQ(host_.create(name_), 2);
  host_.shutdown(7);  // unknown: the others survive
  // 3 shows that the unknown id 7 neither ended a service nor moved the counter.
  EXPECT_EQ(host_.create(name_), 3);
  host_.shutdown(1);
  host_.shutdown(2);
  host_.shutdown(3);
  // With 1, 2 and 3 all gone the count starts over.
  EXPECT_EQ(host_.create(name_), 1);
  host_.shutdown(1);
}

TEST_F(ModuleService, TableExchangeIsWellFormedAndInItsExactForm) {
  ServiceLink& link = service();
  ASSERT_TRUE(link.peer()) << link.peer_text();
  // The table exchange comes as a one-way control packet from route 2 to 1,
  // and re-encoding what was read gives back every byte.
  const Packet& packet = link.received().front();
  // The first packet received must be the table exchange, which is why front() is enough.
  EXPECT_EQ(packet.header.type, kTypeControl);
  EXPECT_EQ(packet.header.messageId, kCtlNegotiate);
  EXPECT_EQ(packet.header.flags, kFlagOneWay);
  EXPECT_EQ(packet.header.depth, 1);
  // Comparing the re-encoded text catches differences in form that a tolerant reader would let
  // pass.
  EXPECT_EQ(link.peer_text(), encode_negotiate(*link.peer()));
  // Handled messages are listed sorted by name with their positions as ids.
  const std::vector<MessageEntry>& msgs = link.peer()->msgs;
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(msgs[i].name);
    EXPECT_EQ(msgs[i].id, static_cast<int32_t>(i));
    if (i > 0) {
      // Strictly less, so the same name listed twice fails as well.
      EXPECT_LT(msgs[i - 1].name, msgs[i].name);
    }
  }
  // A second negotiate of the same service completes at once.
  EXPECT_EQ(link.call_negotiate(), 1);
}

TEST_F(ModuleService, RequestsByNameAndByIdGetExactlyOneReplyEach) {
  ServiceLink& link = service();
  const std::string name = first_message(link);
  if (name.empty()) GTEST_SKIP() << "the service lists no messages";
  // Id -1 makes the module find the message by the name at the start of the body. The second case
  // gives the id from the module's table and sends the same body.
  const struct {
    const char* what;
    int32_t id;
  } cases[] = {{"by name", -1}, {"by id", link.message_id(name)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request r;
    r.messageId = c.id;
    r.body = AsciiWriter().word(name).str();
    const std::optional<Packet> reply = link.request(r);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->well_formed());
    // What the service answers depends on the configured service, so only the form of the reply is
    // checked.
    EXPECT_TRUE(parse_ascii(reply->text())) << reply->text();
  }
  // Nothing further arrives for either request (a second reply is a breach).
  EXPECT_EQ(link.drive_idle(), 0);
  EXPECT_TRUE(link.violations().empty()) << join(link.violations());
}

TEST_F(ModuleService, DriveIdleCallsTheHostFunctionOnlyForOutputLeftUnread) {
  CreateOptions options;
  // Argument and result differ, so the test can tell what the module passed to the host function
  // from what it returned.
  options.hostArgument = 0x5a5a;
  options.hostFunctionResult = 0x1234;
  const int32_t id = host_.create(name_, options);
  ASSERT_EQ(id, 1);
  ServiceLink& link = host_.link(id);
  ASSERT_TRUE(link.negotiate());
  const std::string name = first_message(link);
  if (name.empty()) GTEST_SKIP() << "the service lists no messages";

  EXPECT_EQ(link.drive_idle(), 0);  // nothing pending either way
  EXPECT_TRUE(link.host_function_calls().empty());

  // From here the host leaves the reply unread when notified, so it stays in the module's buffer.
  // drive_idle then calls the host function once with 0x5a5a and returns its 0x1234. After
  // read_now nothing is pending, so the next call returns 0 and the number of calls stays at 1.
  link.set_read_on_notify(false);
  const int32_t serial = link.send(Request{kTypeAscii, -1, kFlagsAsciiRequest, name + " "});
  EXPECT_GT(link.module_pending(), 0) << "the reply should wait in the module's buffer";
  EXPECT_EQ(link.drive_idle(), 0x1234);
  EXPECT_EQ(link.host_function_calls(), std::vector<int32_t>{0x5a5a});
  link.set_read_on_notify(true);
  link.read_now();
  EXPECT_TRUE(link.reply_to(serial));
  EXPECT_EQ(link.drive_idle(), 0);
  EXPECT_EQ(link.host_function_calls().size(), 1u);
}

TEST_F(ModuleService, DriveIdleReadsWhatTheHostQueuedWithoutTelling) {
  ServiceLink& link = service();
  const std::string name = first_message(link);
  if (name.empty()) GTEST_SKIP() << "the service lists no messages";
  // The last argument false leaves the module untold, so the bytes wait in the host's buffer until
  // drive_idle looks there.
  const int32_t serial = link.send(Request{kTypeAscii, -1, kFlagsAsciiRequest, name + " "}, false);
  EXPECT_GT(link.host_pending(), 0);
  link.drive_idle();
  EXPECT_EQ(link.host_pending(), 0);
  // Taking the bytes must also set the offset back, so that the next send starts at the front of
  // the buffer.
  EXPECT_EQ(link.host_offset(), 0);
  EXPECT_TRUE(link.reply_to(serial));
}

TEST_F(ModuleService, HugeArrayCountsInTheTableExchangeStopAtTheBracket) {
  const int32_t id = host_.create(name_);
  ASSERT_EQ(id, 1);
  ServiceLink& link = host_.link(id);
  AsciiWriter w;
  w.named_raw("name", "client").named_string("vstamp", "1").named_u32("flags", 0);
  // Both arrays announce 1073741824 entries and hold none. A reader that trusted the count would
  // reserve or loop for all of them; it has to stop at the closing bracket.
  w.begin_named_array("tags", 0x40000000).end_array();
  w.begin_named_array("msgs", 0x40000000).end_array();
  // This exchange is built by hand in place of the one the link would send, since it must carry
  // the false counts.
  link.send_bytes(encode_packet(link.next_header(kTypeControl, kCtlNegotiate, kFlagOneWay), w.str()));
  EXPECT_EQ(link.call_negotiate(), 1);
  EXPECT_TRUE(link.peer());
}

// Text padded with blanks to a 4-byte boundary, so that nothing at all
// follows it in a packet without the zero word.
std::string padded(std::string text) {
  while (text.size() % 4 != 0) text += ' ';
  return text;
}

TEST_F(ModuleService, HostilePacketsAreRefusedOrClosedCleanly) {
  const struct {
    const char* what;
    // The lambdas capture nothing and so convert to plain function pointers. Each gets the link
    // because next_header continues that link's numbering.
    std::vector<uint8_t> (*bytes)(ServiceLink&);
  } cases[] = {
      {"table exchange without its zero word",
       [](ServiceLink& l) {
         return packet_without_zero_word(l.next_header(kTypeControl, kCtlNegotiate, kFlagOneWay),
                                         padded(encode_negotiate({"client", "1", 0, {}, {}})));
       }},
      {"request without its zero word",
       [](ServiceLink& l) {
         const std::string name = l.peer()->msgs.empty() ? "x" : l.peer()->msgs.front().name;
         // The string is never closed and no zero word follows, so a reader has only the body
         // length to tell it where to stop.
         return packet_without_zero_word(l.next_header(kTypeAscii, -1, kFlagsAsciiRequest),
                                         padded(name + " text:\"unterminated"));
       }},
      {"huge body length",
       [](ServiceLink& l) {
         // 0x7ffffff0 is 15 below the largest int32_t, so adding a header length to it would
         // overflow, while only one character of body is there.
         return packet_with_body_length(l.next_header(kTypeAscii, -1, kFlagsAsciiRequest),
                                        0x7ffffff0, "x");
       }},
      {"truncated header",
       [](ServiceLink& l) {
         // Only the first 20 bytes of the header are sent.
         return truncated_header(l.next_header(kTypeAscii, -1, kFlagsAsciiRequest), 20);
       }},
      {"header length below the limit",
       [](ServiceLink& l) {
         Header h = l.next_header(kTypeAscii, -1, kFlagsAsciiRequest);
         h.headerLength = 28;
         h.bodyLength = 4;
         return encode_raw_packet(h, std::string(8, '\0'));
       }},
      {"negative body length",
       [](ServiceLink& l) {
         // Read as unsigned, -4 would be 4294967292, so the length has to be checked as a signed
         // number.
         return packet_with_body_length(l.next_header(kTypeAscii, -1, kFlagsAsciiRequest), -4,
                                        std::string(4, '\0'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new service, as the module may close the link over the bad packet. The
    // shutdown at the end of the round frees the id again.
    ServiceLink& link = service();
    ASSERT_TRUE(link.peer());
    link.send_bytes(c.bytes(link));
    link.drive_idle();
    // Refusing the packet and closing the link are both accepted. What counts is that the bytes
    // were taken and no wire rule was broken in answer.
    EXPECT_EQ(link.host_pending(), 0) << "the module took the bytes";
    EXPECT_TRUE(link.violations().empty()) << join(link.violations());
    host_.shutdown(link.id());
  }
}

}  // namespace
}  // namespace test_host
