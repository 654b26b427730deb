// The plugin protocol's tables: byte order with ids as positions, the
// entries' flags and the packet flags of every outgoing message, and the
// field lists that drive the field walk checked against the spec texts the
// router is sent (read here by a small spec reader of the test's own).
#include "services/servicerouter_proxy/sr_plugin_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "services/servicerouter_proxy/fake_router.h"

namespace {

template <class Names>
void expect_byte_order(const Names& names, size_t count) {
  for (size_t i = 1; i < count; ++i) {
    EXPECT_LT(std::strcmp(names(i - 1), names(i)), 0) << names(i - 1) << " / " << names(i);
  }
}

TEST(SrPluginProtocolTest, TablesAreInByteOrderWithIdsAsPositions) {
  expect_byte_order([](size_t i) { return kSRFieldNames[i]; }, SRF_COUNT);
  expect_byte_order([](size_t i) { return kSRHandledMessages[i].name; }, SRIN_COUNT);
  expect_byte_order([](size_t i) { return kSRSendMessages[i].name; }, SROUT_COUNT);
  for (int32_t i = 0; i < SRIN_COUNT; ++i) EXPECT_EQ(kSRHandledMessages[i].id, i);
  for (int32_t i = 0; i < SROUT_COUNT; ++i) EXPECT_EQ(kSRSendMessages[i].id, i);
  // The field names are the protocol's, in the order the fake router also uses.
  ASSERT_EQ(sr_test::pluginFieldNames().size(), static_cast<size_t>(SRF_COUNT));
  for (int32_t i = 0; i < SRF_COUNT; ++i)
    EXPECT_EQ(sr_test::pluginFieldNames()[i], kSRFieldNames[i]);
  // Rows where upper case sorts before lower case and a prefix before its extensions.
  EXPECT_EQ(SRF_count, 11);
  EXPECT_EQ(SRF_data, 12);
  EXPECT_EQ(SRF_localRN, 30);
  EXPECT_EQ(SRF_local_only, 31);
  EXPECT_EQ(SRF_pluginID, 42);
  EXPECT_EQ(SRF_plugin_id, 43);
  EXPECT_EQ(SRF_serviceName, 55);
  EXPECT_EQ(SRF_service_name, 57);
  EXPECT_EQ(SRF_working_dir, 68);
  EXPECT_STREQ(kSRHandledMessages[SRIN_RNBlockReservedEvent].name, "RNBlockReservedEvent");
  EXPECT_EQ(SRIN_RNBlockReservedEvent, 8);
  EXPECT_EQ(SRIN_RequestLogDump, 9);
  EXPECT_EQ(SRIN_PluginId, 6);
  EXPECT_EQ(SRIN_PluginIdForServiceReplyEvent, 7);
}

TEST(SrPluginProtocolTest, EntryAndPacketFlagsPerMessage) {
  for (const STPMessageSpec& m : kSRHandledMessages) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.flags, 0x12u);
  }
  const std::vector<std::pair<std::string, std::pair<uint32_t, int32_t>>> special = {
      {"DumpPluginLog", {0x12, 0x22}},
      {"GetConnectedPluginInfo", {0x1, 0x1}},
      {"GetEnvironmentVariable", {0x11, 0x21}},
      {"NumPersistentServices", {0x1, 0x1}}};
  for (int32_t i = 0; i < SROUT_COUNT; ++i) {
    const STPMessageSpec& m = kSRSendMessages[i];
    SCOPED_TRACE(m.name);
    uint32_t table = 0x2;
    int32_t packet = 0x2;
    for (const auto& s : special) {
      if (s.first == m.name) {
        table = s.second.first;
        packet = s.second.second;
      }
    }
    EXPECT_EQ(m.flags, table);
    EXPECT_EQ(kSRSendFields[i].packetFlags, packet);
    // The packet word is the table flags with 0x10 carried as 0x20.
    EXPECT_EQ(static_cast<uint32_t>(packet), (table & ~0x10u) | ((table & 0x10u) << 1));
  }
}

// A field of a spec text: its name and kind.
struct SpecField {
  std::string name;
  SRKind kind;
};

// Reads the items of a spec text: "name:type " with records in braces.
std::vector<SpecField> read_spec(const std::string& spec) {
  std::vector<SpecField> out;
  size_t i = 0;
  while (i < spec.size()) {
    if (spec[i] == ' ') {
      ++i;
      continue;
    }
    const size_t colon = spec.find(':', i);
    SpecField f;
    f.name = spec.substr(i, colon - i);
    i = colon + 1;
    if (spec[i] == '{') {
      int depth = 0;
      size_t k = i;
      for (;; ++k) {
        if (spec[k] == '{') ++depth;
        if (spec[k] == '}' && --depth == 0) break;
      }
      const std::string record = spec.substr(i, k + 1 - i);
      i = k + 1;
      if (record.find("%dar%") != std::string::npos) {
        f.kind = SRKind::U4List;
      } else if (record.find("[{") != std::string::npos) {
        f.kind = SRKind::PluginList;
      } else {
        EXPECT_NE(record.find("*(count)[%str%]"), std::string::npos) << record;
        f.kind = SRKind::TextList;
      }
    } else {
      const size_t end = spec.find('%', i + 1);
      const std::string type = spec.substr(i, end + 1 - i);
      i = end + 1;
      if (type == "%u1%")
        f.kind = SRKind::Flag;
      else if (type == "%u4%")
        f.kind = SRKind::U4;
      else if (type == "%u8%")
        f.kind = SRKind::U8;
      else if (type == "%str%")
        f.kind = SRKind::Text;
      else if (type == "%fn%")
        f.kind = SRKind::FileName;
      else
        ADD_FAILURE() << "type " << type;
    }
    out.push_back(f);
  }
  return out;
}

void expect_fields(const std::string& spec, const SRFieldDesc* fields, int32_t count) {
  const std::vector<SpecField> want = read_spec(spec);
  ASSERT_EQ(static_cast<size_t>(count), want.size()) << spec;
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_EQ(kSRFieldNames[fields[i].field], want[i].name);
    EXPECT_EQ(fields[i].kind, want[i].kind) << want[i].name;
  }
}

TEST(SrPluginProtocolTest, FieldListsFollowTheSpecTexts) {
  for (int32_t i = 0; i < SRIN_COUNT; ++i) {
    SCOPED_TRACE(kSRHandledMessages[i].name);
    expect_fields(kSRHandledMessages[i].spec, kSRHandledFields[i].fields,
                  kSRHandledFields[i].count);
    EXPECT_EQ(kSRHandledFields[i].replyCount, 0);
  }
  for (int32_t i = 0; i < SROUT_COUNT; ++i) {
    SCOPED_TRACE(kSRSendMessages[i].name);
    const std::string spec = kSRSendMessages[i].spec;
    const size_t bar = spec.find("| ");
    expect_fields(spec.substr(0, bar), kSRSendFields[i].fields, kSRSendFields[i].count);
    expect_fields(bar == std::string::npos ? "" : spec.substr(bar + 2),
                  kSRSendFields[i].replyFields, kSRSendFields[i].replyCount);
  }
  // Spot checks of the texts themselves.
  EXPECT_STREQ(kSRHandledMessages[SRIN_PluginId].spec, "plugin_id:%u4% ");
  EXPECT_STREQ(kSRSendMessages[SROUT_RequestLocation].spec, "");
  EXPECT_STREQ(kSRSendMessages[SROUT_NumPersistentServices].spec,
               "| num_persistent:%u4% num_total:%u4% ");
}

}  // namespace
