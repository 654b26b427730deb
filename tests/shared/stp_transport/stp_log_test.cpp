#include "shared/stp_transport/stp_log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/indgen_alloc.h"
#include "support/fake_log_host.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"
#include "support/ut_clock_fake.h"

namespace {

// An endpoint as the log sees it: a connection name that can change.
class FakeEndpoint : public STPLogOriginator {
 public:
  explicit FakeEndpoint(const char* name) : name(name) {}
  const char* getConnectionName() const override { return name.c_str(); }
  std::string name;
};

// A log that keeps every finished line and, for each, how many binary
// records existed when it arrived; its line prefix is settable.
class RecordingLog : public STPLog {
 public:
  explicit RecordingLog(FakeLogHost* host = nullptr) : host(host) {}
  std::vector<std::string> lines;
  std::vector<size_t> recordsAtWrite;
  std::vector<const STPLogOriginator*> started;
  std::string prefix;

 protected:
  void lineStart(const STPLogOriginator* originator) override {
    started.push_back(originator);
    append(prefix.c_str());
  }
  void writeLine(const char* line) override {
    lines.emplace_back(line);
    recordsAtWrite.push_back(host != nullptr ? host->records().size() : 0);
  }

 private:
  FakeLogHost* host;
};

struct Message {
  std::string category;
  std::string text;
};

std::vector<Message> messages(FakeLogHost& host) {
  std::vector<Message> out;
  for (const DecodedLogRecord& r : host.records()) {
    if (r.type == KESTO_TYPE_MESSAGE) out.push_back({r.category, r.text});
  }
  return out;
}

class STPLogTest : public testing::Test {
 protected:
  void SetUp() override { host_.register_table(); }
  FakeLogHost host_;
};

// The three ways a line can end, as the binary log and the output see it.
TEST_F(STPLogTest, LineEndsInExactlyOneNewline) {
  struct Case {
    const char* built;
    const char* recorded;
    const char* written;
  };
  const Case cases[] = {
      {"SEND: x: a:0x1\n", "SEND: x: a:0x1", "SEND: x: a:0x1\n"},
      // The blank that field writers leave after the last value.
      {"SEND: x: a:0x1 ", "SEND: x: a:0x1 ", "SEND: x: a:0x1\n"},
      // A line without either keeps its last letter.
      {"SEND FAILED: x (indicates error)", "SEND FAILED: x (indicates error)",
       "SEND FAILED: x (indicates error)\n"},
      // An empty line stays empty; a lone newline is put back.
      {"", "", ""},
      {"\n", "", "\n"},
      {"a\n\n", "a\n", "a\n\n"},
  };
  FakeEndpoint endpoint("STP__FlashDriver [2,1]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.built);
    host_.clear();
    RecordingLog log(&host_);
    log.logStart(&endpoint, 0);
    log.append(c.built);
    log.logEnd(&endpoint, 0);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], c.written);
    std::vector<Message> got = messages(host_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].category, "STP__FlashDriver [2,1]");
    EXPECT_EQ(got[0].text, c.recorded);
    // The record is made before the line goes to the output.
    EXPECT_EQ(log.recordsAtWrite[0], 1u);
    EXPECT_EQ(log.getLength(), 0u);
    EXPECT_STREQ(log.getText(), "");
  }
}

TEST_F(STPLogTest, LinesAreRecordedUnderTheEndpointPassedToLogEnd) {
  FakeEndpoint first("STP__FlashDriver [2,1]");
  FakeEndpoint second("STP__ServiceRouter [1,2]");
  RecordingLog log(&host_);
  const struct {
    const STPLogOriginator* originator;
    const char* text;
  } steps[] = {
      {&first, "SEND: a: \n"},
      {&second, "RECV: b: \n"},
      {&first, "SEND: c: \n"},
      {nullptr, "SEND: d: \n"},
      {&second, "RECV: e: \n"},
  };
  for (const auto& step : steps) {
    log.logStart(step.originator, 0);
    log.append(step.text);
    log.logEnd(step.originator, 0);
  }
  std::vector<Message> got = messages(host_);
  ASSERT_EQ(got.size(), 5u);
  const char* expected[] = {"STP__FlashDriver [2,1]", "STP__ServiceRouter [1,2]",
                            "STP__FlashDriver [2,1]", "NULL originator",
                            "STP__ServiceRouter [1,2]"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].category, expected[i]);
  }
  EXPECT_EQ(got[1].text, "RECV: b: ");
  ASSERT_EQ(log.lines.size(), 5u);
  EXPECT_EQ(log.lines[4], "RECV: e: \n");
}

// An endpoint is renamed when it is attached, and a new endpoint may reuse a
// deleted one's address: the record follows the current name.
TEST_F(STPLogTest, RenamedEndpointIsRecordedUnderItsNewName) {
  FakeEndpoint endpoint("Uninitialized STPSpecClass: 0x1000");
  RecordingLog log;
  log.logStart(&endpoint, 0);
  log.append("SEND FAILED: x (y)\n");
  log.logEnd(&endpoint, 0);
  endpoint.name = "STP__FlashDriver [2,1]";
  log.logStart(&endpoint, 0);
  log.append("SEND: x: \n");
  log.logEnd(&endpoint, 0);
  std::vector<Message> got = messages(host_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].category, "Uninitialized STPSpecClass: 0x1000");
  EXPECT_EQ(got[1].category, "STP__FlashDriver [2,1]");
}

TEST_F(STPLogTest, UnfinishedLineIsReportedAndDiscarded) {
  FakeEndpoint endpoint("STP__FlashDriver [2,1]");
  for (const STPLogOriginator* originator :
       {static_cast<const STPLogOriginator*>(&endpoint),
        static_cast<const STPLogOriginator*>(nullptr)}) {
    SCOPED_TRACE(originator != nullptr ? "endpoint" : "null");
    host_.clear();
    RecordingLog log(&host_);
    log.prefix = "P: ";
    log.logStart(originator, 0);
    log.append("SEND: lost ");
    log.logStart(originator, 0);
    // The new line holds only its prefix.
    EXPECT_STREQ(log.getText(), "P: ");
    ASSERT_EQ(log.started.size(), 2u);
    EXPECT_EQ(log.started[1], originator);
    std::vector<Message> got = messages(host_);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].category, originator != nullptr ? "STP__FlashDriver [2,1]" : "NULL originator");
    EXPECT_EQ(got[0].text, "logStart called but still have log data");
    EXPECT_EQ(got[1].category, "STPLogError");
    EXPECT_EQ(got[1].text, "logStart called but still have log data");
    log.append("RECV: kept\n");
    log.logEnd(originator, 0);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "P: RECV: kept\n");
  }
  // A line begun on an empty log reports nothing.
  host_.clear();
  RecordingLog quiet;
  quiet.logStart(&endpoint, 0);
  EXPECT_TRUE(messages(host_).empty());
}

TEST_F(STPLogTest, HexValues) {
  struct Case {
    uint64_t value;
    bool wide;
    bool comma;
  };
  const Case cases[] = {
      {0, false, false},          {0x1F, false, true},           {0xFFFFFFFFu, false, false},
      {0x10, false, true},        {0, true, true},               {0x123456789ABCDEF0ull, true, false},
      {~0ull, true, true},        {0x100000000ull, true, false},
  };
  for (const Case& c : cases) {
    char expected[40];
    snprintf(expected, sizeof expected, "0x%llx%s", static_cast<unsigned long long>(c.value),
             c.comma ? ", " : "");
    SCOPED_TRACE(expected);
    STPLog log;
    if (c.wide) {
      log.appendHex64(c.value, c.comma);
    } else {
      log.appendHex(static_cast<uint32_t>(c.value), c.comma);
    }
    EXPECT_STREQ(log.getText(), expected);
  }
  STPLog log;
  log.appendHex(0, false);
  log.appendHex(0x1F, true);
  EXPECT_STREQ(log.getText(), "0x00x1f, ");
}

TEST_F(STPLogTest, AppendOperations) {
  STPLog log;
  log.append(nullptr);
  log.appendBytes(nullptr, 5);
  EXPECT_EQ(log.getLength(), 0u);
  log.append("SEND: ");
  // Bytes are taken by count, not up to a NUL.
  log.appendBytes("name_and_more", 4);
  log.appendBytes("\0x", 0);
  log.printf("%s: %d %s", "tail", -3, static_cast<const char*>(nullptr));
  // The module's own dialect: l is 32 bits.
  log.printf(" %lx %llx", 0xFFFFFFFFu, 0x1122334455667788ull);
  EXPECT_STREQ(log.getText(), "SEND: nametail: -3 (null) ffffffff 1122334455667788");
  EXPECT_EQ(log.getLength(), strlen(log.getText()));
  // Text from outside goes in through %s and is never read as a format.
  log.printf("%s", " 100%d");
  EXPECT_STREQ(log.getText() + log.getLength() - 6, " 100%d");
}

// 20,000 characters into a log that may not grow, by each way of appending.
TEST_F(STPLogTest, FixedLogCutsLineAt16383Characters) {
  const std::string big(20000, 'a');
  std::string pattern;
  for (int i = 0; i < 20000; ++i) pattern.push_back(static_cast<char>('a' + i % 26));
  enum Way { Append, AppendBytes, Printf, PiecesThenHex };
  for (Way way : {Append, AppendBytes, Printf, PiecesThenHex}) {
    SCOPED_TRACE(way);
    RecordingLog log(&host_);
    host_.clear();
    FakeEndpoint endpoint("E");
    log.logStart(&endpoint, 0);
    switch (way) {
      case Append:
        log.append(pattern.c_str());
        break;
      case AppendBytes:
        log.appendBytes(pattern.data(), static_cast<uint32_t>(pattern.size()));
        break;
      case Printf:
        log.printf("%s%d", pattern.c_str(), 7);
        break;
      case PiecesThenHex:
        for (int i = 0; i < 20; ++i) log.append(pattern.substr(i * 1000, 1000).c_str());
        log.appendHex(0xABCDEF, true);
        log.appendHex64(0xABCDEF, true);
        break;
    }
    EXPECT_EQ(log.getCapacity(), 0x4000u);
    ASSERT_EQ(log.getLength(), 16383u);
    EXPECT_EQ(std::string(log.getText()), pattern.substr(0, 16383));
    // Further text is cut silently.
    log.append("more");
    log.printf("%d", 12345);
    EXPECT_EQ(log.getLength(), 16383u);
    log.logEnd(&endpoint, 0);
    ASSERT_EQ(log.lines.size(), 1u);
    // The output still gets a whole line, ending in a newline.
    EXPECT_EQ(log.lines[0], pattern.substr(0, 16382) + "\n");
    std::vector<Message> got = messages(host_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, pattern.substr(0, 16383));
  }
}

TEST_F(STPLogTest, HexStopsOnAFullFixedLog) {
  STPLog log;
  log.append(std::string(16381, 'x').c_str());
  log.appendHex(0x1F, true);  // room for two characters only
  EXPECT_EQ(std::string(log.getText() + 16381), "0x");
  log.appendHex(0x1F, true);
  EXPECT_EQ(log.getLength(), 16383u);
}

// Line lengths and the capacity while the line is open and after it ended.
TEST_F(STPLogTest, GrowableLogGrowsByDoublingAndShrinksBack) {
  struct Case {
    size_t length;
    uint32_t open;
    uint32_t after;
  };
  const Case cases[] = {
      {16383, 0x4000, 0x4000},    {16384, 0x8000, 0x8000},     {40000, 0x10000, 0x10000},
      {65535, 0x10000, 0x10000},  {65536, 0x20000, 0x4000},    {100000, 0x20000, 0x4000},
      {300000, 0x80000, 0x4000},
  };
  std::string pattern;
  for (int i = 0; i < 300000; ++i) pattern.push_back(static_cast<char>('A' + i % 23));
  enum Way { Append, Printf };
  for (Way way : {Append, Printf}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "way " << way << " length " << c.length);
      RecordingLog log;
      log.setGrowable(true);
      log.logStart(nullptr, 0);
      // The line's length counts its final newline.
      std::string text = pattern.substr(0, c.length - 1);
      if (way == Append) {
        text += "\n";
        log.append(text.c_str());
      } else {
        // The second pass of the formatter reads the arguments again.
        log.printf("%s|%d|%s\n", text.c_str(), 42, "end");
        text += "|42|end\n";
      }
      // The formatted line is a few characters longer than the table's.
      uint32_t open = c.open;
      while (open - 1 < text.size()) open *= 2;
      uint32_t after = open > 0x10000 ? 0x4000 : open;
      EXPECT_EQ(log.getCapacity(), open);
      ASSERT_EQ(log.getLength(), text.size());
      EXPECT_EQ(std::string(log.getText()), text);
      log.logEnd(nullptr, 0);
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0], text);
      EXPECT_EQ(log.getCapacity(), after);
      if (way == Append) {
        EXPECT_EQ(after, c.after);
      }
      EXPECT_EQ(log.getLength(), 0u);
      // The shrunk buffer takes the next line as usual.
      log.logStart(nullptr, 0);
      log.append("next\n");
      log.logEnd(nullptr, 0);
      EXPECT_EQ(log.lines.back(), "next\n");
    }
  }
}

TEST_F(STPLogTest, GrowingLogMayAppendItsOwnText) {
  STPLog log;
  log.setGrowable(true);
  log.append(std::string(12000, 'q').c_str());
  log.append(log.getText());
  EXPECT_EQ(log.getLength(), 24000u);
  EXPECT_EQ(std::string(log.getText()), std::string(24000, 'q'));
  log.appendBytes(log.getText() + 23990, 10);
  EXPECT_EQ(log.getLength(), 24010u);
}

// A moment near the present (so that the zone's offset in force is today's),
// with a fixed sub-second part.
uint64_t fixed_filetime(uint64_t extra_units, time_t* seconds_out) {
  time_t now = time(nullptr);
  *seconds_out = now;
  return FakeClock::kEpoch1970 + static_cast<uint64_t>(now) * 10000000ull + extra_units;
}

std::string expected_clock(time_t seconds) {
  char clock[32];
  struct tm* parts = localtime(&seconds);
  EXPECT_NE(parts, nullptr);
  strftime(clock, sizeof clock, "%H:%M:%S", parts);
  return clock;
}

TEST_F(STPLogTest, TimeStampMatchesLocalClock) {
  FakeClock clock;
  struct Case {
    uint64_t units;  // below one second, in 100 ns
    const char* fraction;
  };
  const Case cases[] = {
      {41279, ".004127"}, {0, ".000000"}, {9999999, ".999999"}, {10, ".000001"}, {1234560, ".123456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fraction);
    time_t seconds;
    FakeClock::set_filetime(fixed_filetime(c.units, &seconds));
    std::string expected = expected_clock(seconds) + c.fraction;

    char buffer[64];
    EXPECT_EQ(ut_format_timestamp(buffer, sizeof buffer, ": "), 17);
    EXPECT_EQ(std::string(buffer), expected + ": ");

    char* fresh = ut_new_timestamp();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(std::string(fresh), expected);
    gen_free_hook(fresh);

    char* current = STPLog::currentTimeStamp();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(std::string(current), expected);
    gen_free_hook(current);

    EXPECT_EQ(std::string(ut_static_timestamp()), expected);
  }
  // A short buffer is cut; the result is the whole length.
  char small[9];
  EXPECT_EQ(ut_format_timestamp(small, sizeof small, ""), 15);
  EXPECT_EQ(strlen(small), 8u);
}

// Lines written to a stream, with and without time stamp, owned or not.
TEST_F(STPLogTest, FileLogsWriteEachLineToTheirStream) {
  FakeClock clock;
  time_t seconds;
  FakeClock::set_filetime(fixed_filetime(41279, &seconds));
  const std::string stamp = expected_clock(seconds) + ".004127: ";
  test_support::TempDir dir;
  FakeEndpoint endpoint("STP__FlashDriver [2,1]");
  for (bool stamped : {false, true}) {
    for (bool owns : {false, true}) {
      SCOPED_TRACE(testing::Message() << "stamped " << stamped << " owns " << owns);
      host_.clear();
      std::string path = dir.join(std::string("log") + (stamped ? "s" : "p") + (owns ? "o" : "n"));
      FILE* stream = fopen(path.c_str(), "wb");
      ASSERT_NE(stream, nullptr);
      STPLog* log = stamped ? new TimestampedSTPFileLog(stream, owns) : new STPFileLog(stream, owns);
      log->logStart(&endpoint, 0);
      log->append("SEND: a: x:0x1 ");
      log->logEnd(&endpoint, 0);
      log->logStart(&endpoint, 0);
      log->printf("RECV: %s: %s\n", "b", "100%s");
      log->logEnd(&endpoint, 0);
      delete log;
      if (!owns) {
        // Still open: the log leaves it to its owner.
        EXPECT_GE(fputs("after\n", stream), 0);
        fclose(stream);
      }
      std::string prefix = stamped ? stamp : "";
      std::string expected = prefix + "SEND: a: x:0x1\n" + prefix + "RECV: b: 100%s\n";
      if (!owns) expected += "after\n";
      EXPECT_EQ(test_support::read_file(path), expected);
      std::vector<Message> got = messages(host_);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].text, prefix + "SEND: a: x:0x1 ");
      EXPECT_EQ(got[1].text, prefix + "RECV: b: 100%s");
    }
  }
}

TEST_F(STPLogTest, FileLogWithoutStreamStillRecords) {
  FakeEndpoint endpoint("E");
  STPFileLog log(nullptr, true);
  log.logStart(&endpoint, 0);
  log.append("SEND: x: \n");
  log.logEnd(&endpoint, 0);
  std::vector<Message> got = messages(host_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].category, "E");
  EXPECT_EQ(got[0].text, "SEND: x: ");
}

TEST_F(STPLogTest, StdErrLogWritesStampedLinesUnformatted) {
  FakeClock clock;
  time_t seconds;
  FakeClock::set_filetime(fixed_filetime(9999999, &seconds));
  const std::string stamp = expected_clock(seconds) + ".999999: ";
  FakeEndpoint endpoint("E");
  std::string captured;
  {
    TimestampedSTPStdErrLog log;
    StderrCapture capture;
    log.logStart(&endpoint, 0);
    log.append("RECV: 100%s %d%n ");
    log.logEnd(&endpoint, 0);
    log.logStart(nullptr, 0);
    log.append("SEND: y:\n");
    log.logEnd(nullptr, 0);
    captured = capture.stop();
  }
  EXPECT_EQ(captured, stamp + "RECV: 100%s %d%n\n" + stamp + "SEND: y:\n");
  std::vector<Message> got = messages(host_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, stamp + "RECV: 100%s %d%n ");
  EXPECT_EQ(got[1].category, "NULL originator");
}

// Without a registered host the lines still reach the log's output.
TEST(STPLogNoHost, LinesReachTheOutputWithoutAHost) {
  KestoLog_reset_client_state();
  FakeEndpoint endpoint("E");
  RecordingLog log;
  log.logStart(&endpoint, 0);
  log.append("SEND: z: ");
  log.logEnd(&endpoint, 0);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "SEND: z:\n");
}

}  // namespace
