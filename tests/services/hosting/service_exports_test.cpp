// The four service exports end to end: the test copy of the module (its
// objects plus a small ascii test service and its factory) loaded and driven
// by the independent test host, which shares no STP code with the module.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

using test_host::AsciiBody;
using test_host::AsciiWriter;
using test_host::CreateOptions;
using test_host::Header;
using test_host::Packet;
using test_host::Request;
using test_host::ServiceLink;
using test_host::TestHost;

constexpr const char* kServiceName = "testService_so";
// The offset keeps an answer distinct from its question: question 7 comes back as 1007, so an
// echoed question cannot pass for an answer.
constexpr uint32_t kAnswerOffset = 1000;  // the host answers question + this

std::string join(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// A body that does not parse is recorded as a failure and replaced by an empty one, so the
// caller's own checks still run instead of reading an empty optional.
AsciiBody body_of(const Packet& p) {
  std::optional<AsciiBody> body = test_host::parse_ascii(p.text());
  EXPECT_TRUE(body) << p.text();
  return body.value_or(AsciiBody{});
}

// A messageId of -1 leaves the lookup to the first word of the body, which is why "echo" is
// written even when the request goes out by id.
Request echo_request(int32_t messageId, const char* text, uint32_t value) {
  Request r;
  r.messageId = messageId;
  r.body = AsciiWriter().word("echo").named_string("text", text).named_u32("value", value).str();
  return r;
}

class ServiceExports : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test calls into a module that
    // did not load or lacks an export.
    ASSERT_TRUE(host_.load(LPC2K_TEST_SERVICE_MODULE)) << host_.error();
    ASSERT_TRUE(host_.has_service_exports()) << host_.missing_exports();
  }

  void TearDown() override {
    // Protocol violations noted by the links fail a test even when its own expectations hold. Only
    // ids 1 to 4 are looked at, so a test that keeps more services alive at once needs a higher
    // bound.
    for (int32_t id = 1; id <= 4; ++id) {
      if (host_.has_link(id)) {
        EXPECT_TRUE(host_.link(id).violations().empty()) << join(host_.link(id).violations());
      }
    }
    EXPECT_TRUE(TestHost::stray_calls().empty()) << join(TestHost::stray_calls());
  }

  // A created service whose host answers ask_host, negotiated.
  ServiceLink& service(const CreateOptions& options = {}) {
    const int32_t id = host_.create(kServiceName, options);
    // ASSERT macros return without a value and cannot be used in a function that returns a
    // reference, so failures here are recorded and the test goes on.
    EXPECT_GT(id, 0);
    ServiceLink& link = host_.link(id);
    // This default handler captures nothing from the test; a test that needs more calls handle
    // again with the same name before it sends its relay request.
    link.handle("ask_host", [](const Packet& request, AsciiWriter& reply) {
      reply.named_u32("answer", body_of(request).u32("question") + kAnswerOffset);
    });
    EXPECT_TRUE(link.negotiate());
    return link;
  }

  TestHost host_;
};

TEST_F(ServiceExports, IdsCountFromOneFailuresUseNoneAndUnknownIdsChangeNothing) {
  // The name differs from kServiceName only in the case of one letter, which is enough to be
  // refused. The next create still returns 1, so the refusal took no id.
  EXPECT_EQ(host_.create("testservice_so"), -1);
  EXPECT_TRUE(host_.last_outputs().clear());
  EXPECT_EQ(host_.create(kServiceName), 1);
  EXPECT_EQ(host_.create(kServiceName), 2);

  // Id 3 was never given out; the calls return 0 and the loop below then shows that services 1 and
  // 2 were not disturbed.
  EXPECT_EQ(host_.negotiate(3), 0);
  EXPECT_EQ(host_.drive_idle(3), 0);
  host_.shutdown(3);
  // Both services are still there and work.
  for (int32_t id : {1, 2}) {
    SCOPED_TRACE(id);
    ServiceLink& link = host_.link(id);
    ASSERT_TRUE(link.negotiate());
    const std::optional<Packet> reply = link.request(echo_request(-1, "still", id));
    ASSERT_TRUE(reply);
    EXPECT_EQ(body_of(*reply).u32("value"), static_cast<uint32_t>(id));
  }
  host_.shutdown(1);
  host_.shutdown(2);
  EXPECT_EQ(host_.negotiate(1), 0);
  // With both services gone the count starts over, so the next id is 1 again and not 3.
  EXPECT_EQ(host_.create(kServiceName), 1);
  host_.shutdown(1);
}

// Loads the real module instead of the test copy, hence no fixture. The test service's name must
// be unknown here, because its factory is linked only into the test copy.
TEST(ServiceExportsModule, TheModuleServesOnlyItsFlashService) {
  TestHost host;
  ASSERT_TRUE(host.load(LPC2K_MODULE_FILE)) << host.error();
  ASSERT_TRUE(host.has_service_exports()) << host.missing_exports();
  // A shared object registers its factory as "lpc2kFlash_so", never under
  // the plain name.
  for (const char* name : {"lpc2kFlash", kServiceName}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(host.create(name), -1);
    EXPECT_TRUE(host.last_outputs().clear());
  }
  EXPECT_EQ(host.create("lpc2kFlash_so"), 1);
  host.shutdown(1);
}

TEST_F(ServiceExports, NegotiationSendsTheTableInItsExactFormAndMapsTheHostsIds) {
  ServiceLink& link = service();
  // The whole string is compared, so spacing, hexadecimal form and the order of the messages all
  // count.
  EXPECT_EQ(link.peer_text(),
            "name:server vstamp:\"1\" flags:0x0 tags:(0x0 )[  ] msgs:(0x3 )[ "
            "{ id:0x0 name:echo flags:0x1  } { id:0x1 name:note flags:0x2  } "
            "{ id:0x2 name:relay flags:0x1  }  ] ");
  EXPECT_EQ(link.message_id("echo"), 0);
  EXPECT_EQ(link.message_id("note"), 1);
  EXPECT_EQ(link.message_id("relay"), 2);
  // The module's send table took the host's id for ask_host: its request
  // arrives under that id (the host checks id and first word agree).
  ASSERT_TRUE(link.request("relay", AsciiWriter().named_u32("question", 1)));
  const std::vector<Packet> asked = link.module_requests();
  ASSERT_FALSE(asked.empty());
  // The relay's request to the host is the newest packet, so it is taken from the back of the
  // list.
  EXPECT_EQ(asked.back().header.messageId, link.host_message_id("ask_host"));
}

TEST_F(ServiceExports, RequestsByNameAndByIdReachTheHandlerAndGetOneReplyEach) {
  ServiceLink& link = service();
  const struct {
    const char* what;
    int32_t id;
  } cases[] = {{"by name", -1}, {"by id", link.message_id("echo")}};
  // The value rises with each case, 11 and then 12, so a reply left over from the first case
  // cannot satisfy the second.
  uint32_t value = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    link.clear_received();
    // The quotes and the tab in the text must survive escaping on the way in and again in the
    // reply.
    const int32_t serial = link.send(echo_request(c.id, "a \"quoted\"\ttext", ++value));
    EXPECT_EQ(link.drive_idle(), 0);
    const std::optional<Packet> reply = link.reply_to(serial);
    ASSERT_TRUE(reply);
    const AsciiBody body = body_of(*reply);
    // The default of 99 tells a missing id field apart from echo's real id, which is 0.
    EXPECT_EQ(body.u32("id", 99), 0u);  // the handler saw echo's id
    EXPECT_EQ(body.string("text"), "a \"quoted\"\ttext");
    EXPECT_EQ(body.u32("value"), value);
    EXPECT_EQ(link.received().size(), 1u);  // the reply, nothing else
  }
}

TEST_F(ServiceExports, OneWayMessageIsHandledWithoutReply) {
  ServiceLink& link = service();
  link.clear_received();
  Request note;
  note.messageId = link.message_id("note");
  note.flags = test_host::kFlagOneWay;
  note.body = AsciiWriter().word("note").named_string("text", "n").str();
  link.send(note);
  // The same note goes out a second time, now looked up by name instead of by id.
  note.messageId = -1;
  link.send(note);
  EXPECT_EQ(link.drive_idle(), 0);
  EXPECT_TRUE(link.received().empty());
  const std::optional<Packet> reply = link.request(echo_request(-1, "after", 1));
  ASSERT_TRUE(reply);
  // One-way messages return nothing, so the proof that both were handled is the note count that
  // the later echo reply carries.
  EXPECT_EQ(body_of(*reply).u32("notes"), 2u);
}

TEST_F(ServiceExports, NestedRequestsAreAnsweredInBothDirections) {
  ServiceLink& link = service();
  // While the module waits for the host's answer to ask_host, the host asks
  // the module something of its own in the same chain.
  std::optional<Packet> inner;
  link.handle("ask_host", [&](const Packet& request, AsciiWriter& reply) {
    // Runs inside the relay: the module has sent ask_host and is still waiting, so this echo must
    // be served before the outer answer is written below.
    inner = link.request(echo_request(link.message_id("echo"), "inner", 5));
    reply.named_u32("answer", body_of(request).u32("question") + kAnswerOffset);
  });
  const std::optional<Packet> reply = link.request("relay", AsciiWriter().named_u32("question", 7));
  ASSERT_TRUE(reply);
  const AsciiBody body = body_of(*reply);
  // Question 7 became 1007 in the handler and travelled back through the module into the relay's
  // reply.
  EXPECT_EQ(body.u32("answer"), 7 + kAnswerOffset);
  EXPECT_EQ(body.u32("ok"), 1u);
  ASSERT_TRUE(inner);
  EXPECT_EQ(body_of(*inner).string("text"), "inner");
  // The module's request went out in the chain of the relay.
  std::vector<Packet> asked;
  for (const Packet& p : link.module_requests()) {
    // Control packets such as those of the negotiation are left out, so exactly one request,
    // ask_host, should remain.
    if (p.header.type == test_host::kTypeAscii) asked.push_back(p);
  }
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header.tag, reply->header.tag);
  // The request shares the relay's tag and lies one level deeper than the relay's own reply.
  EXPECT_EQ(asked[0].header.depth, reply->header.depth + 1);
}

TEST_F(ServiceExports, DriveIdleCallsTheHostFunctionOnceForOutputLeftUnread) {
  CreateOptions options;
  options.hostArgument = 0x2468;
  // A nonzero result shows that driveIdle passes on what the host function returned, since it
  // gives 0 when it has nothing to report.
  options.hostFunctionResult = -7;
  ServiceLink& link = service(options);
  EXPECT_EQ(link.drive_idle(), 0);
  EXPECT_TRUE(link.host_function_calls().empty());

  // With reading off, the echo's reply stays in the module's send buffer, which is the unread
  // output that makes driveIdle call the host function.
  link.set_read_on_notify(false);
  const int32_t serial = link.send(echo_request(-1, "unread", 3));
  ASSERT_GT(link.module_pending(), 0);
  EXPECT_EQ(link.drive_idle(), -7);
  EXPECT_EQ(link.host_function_calls(), std::vector<int32_t>{0x2468});
  link.set_read_on_notify(true);
  // Reading empties the buffer, so the next driveIdle returns 0 and the number of host function
  // calls stays at one.
  link.read_now();
  EXPECT_TRUE(link.reply_to(serial));
  EXPECT_EQ(link.drive_idle(), 0);
  EXPECT_EQ(link.host_function_calls().size(), 1u);
}

TEST_F(ServiceExports, DriveIdleDeliversAMessageHeldBackWhileAnotherServiceWaited) {
  ServiceLink& first = service();
  ServiceLink& second = service();
  // While the first service is busy with a request to the host, a request
  // to the second that may only run nested in its own chain must wait.
  int32_t heldSerial = 0;
  bool heldBack = false;
  first.handle("ask_host", [&](const Packet& request, AsciiWriter& reply) {
    Request held = echo_request(-1, "held", 4);
    held.flags |= test_host::kFlagDeferWhileNested;
    heldSerial = second.send(held);
    // The outcome is stored and checked after the relay, because an ASSERT in here would leave
    // only the lambda and not the test.
    heldBack = !second.reply_to(heldSerial).has_value();
    reply.named_u32("answer", body_of(request).u32("question") + kAnswerOffset);
  });
  ASSERT_TRUE(first.request("relay", AsciiWriter().named_u32("question", 1)));
  ASSERT_NE(heldSerial, 0);
  ASSERT_TRUE(heldBack) << "the request was not held back; the case shows nothing";
  // Still unanswered once the first service's relay has ended, so the reply seen later can only
  // come from driveIdle.
  ASSERT_FALSE(second.reply_to(heldSerial));
  // No new bytes from the host: driveIdle still delivers it.
  EXPECT_EQ(second.host_pending(), 0);
  EXPECT_EQ(second.drive_idle(), 0);
  const std::optional<Packet> reply = second.reply_to(heldSerial);
  ASSERT_TRUE(reply);
  EXPECT_EQ(body_of(*reply).string("text"), "held");
}

TEST_F(ServiceExports, HostilePacketsAreRefusedOrCloseTheLinkCleanly) {
  enum class Outcome { kAnswered, kClosed, kIgnored };
  struct Case {
    const char* what;
    // Lambdas without captures convert to this pointer. The packet is built from the link at the
    // time of the case, since every case runs on a new link with its own header state.
    std::vector<uint8_t> (*bytes)(ServiceLink&);
    Outcome outcome;
  };
  const Case cases[] = {
      {"body without its zero word",
       [](ServiceLink& l) {
         std::string text = AsciiWriter().word("echo").named_string("text", "bare").str();
         while (text.size() % 4 != 0) text += ' ';
         // Spaces bring the text to a multiple of four, so that 30 characters would become 32, and
         // the missing zero word is the only thing wrong with the packet.
         return test_host::packet_without_zero_word(l.next_header(test_host::kTypeAscii, -1,
                                                                  test_host::kFlagsAsciiRequest),
                                                    text);
       },
       Outcome::kAnswered},
      {"array count 0x40000000",
       [](ServiceLink& l) {
         // The array claims 0x40000000 elements but holds two. Four times that count is 2 to the
         // power of 32, which no longer fits in 32 bits.
         const std::string text = AsciiWriter()
                                      .word("echo")
                                      .named_string("text", "bare")
                                      .text("items:(0x40000000 )[ 0x1 0x2  ] ")
                                      .str();
         return test_host::encode_packet(
             l.next_header(test_host::kTypeAscii, -1, test_host::kFlagsAsciiRequest), text);
       },
       Outcome::kAnswered},
      {"huge body length",
       [](ServiceLink& l) {
         // This length is 15 below the largest int32_t, so adding the size of a header, which is
         // more than 20 bytes, would overflow.
         return test_host::packet_with_body_length(
             l.next_header(test_host::kTypeAscii, -1, test_host::kFlagsAsciiRequest), 0x7ffffff0,
             "echo ");
       },
       Outcome::kClosed},
      {"negative body length",
       [](ServiceLink& l) {
         return test_host::packet_with_body_length(
             l.next_header(test_host::kTypeAscii, -1, test_host::kFlagsAsciiRequest), -8, "echo ");
       },
       Outcome::kClosed},
      {"truncated header",
       [](ServiceLink& l) {
         return test_host::truncated_header(
             l.next_header(test_host::kTypeAscii, -1, test_host::kFlagsAsciiRequest), 20);
       },
       Outcome::kIgnored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceLink& link = service();
    link.clear_received();
    link.send_bytes(c.bytes(link));
    EXPECT_EQ(link.drive_idle(), 0);
    switch (c.outcome) {
      case Outcome::kAnswered: {
        ASSERT_EQ(link.received().size(), 1u);
        const AsciiBody body = body_of(link.received()[0]);
        EXPECT_EQ(body.string("text"), "bare");
        // An array count is bounded by the body that holds it.
        EXPECT_LT(body.u32("count"), 64u);
        // The handler may drop the array or keep what is really there: a count of 0 gives sum 0,
        // otherwise 1 + 2 gives 3.
        EXPECT_EQ(body.u32("sum"), body.u32("count") == 0 ? 0u : 3u);
        break;
      }
      case Outcome::kClosed:
        // The link is down: even a good request gets no answer.
        EXPECT_TRUE(link.received().empty());
        EXPECT_FALSE(link.request(echo_request(-1, "after", 1), 2));
        break;
      case Outcome::kIgnored:
        // Too short to be a packet yet: nothing happens.
        EXPECT_TRUE(link.received().empty());
        break;
    }
    // Frees the id before the next case. Without this the five cases would reach id 5, which
    // TearDown does not look at, and a closed link would stay around.
    host_.shutdown(link.id());
  }
}

}  // namespace
