// The protocol's two tables and their field lists.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/flash/flashdriver_protocol.h"

namespace {

// Checks the tables of handled and sent messages against the field lists kept beside them. A row
// of kTables joins a spec array, its field array and their common length, so one loop serves both
// tables and index i means the same message in both arrays. topItems cuts a spec text into name
// and type pairs, and kindFits then judges whether a type text suits the kind given in the field
// list.
struct Table {
  const char* what;
  const STPMessageSpec* specs;
  const FlashFieldList* fields;
  int32_t count;
};

const Table kTables[] = {
    {"handled", flashdriver_handled_table, flashdriver_handled_fields, FLASHDRIVER_HANDLED_COUNT},
    {"send", flashdriver_send_table, flashdriver_send_fields, FLASHDRIVER_SEND_COUNT},
};

TEST(FlashProtocol, TablesAreSortedInByteOrderWithIdsByPositionAndReplyFlags) {
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.what);
    for (int32_t i = 0; i < t.count; ++i) {
      SCOPED_TRACE(t.specs[i].name);
      // The id is the row's own index, so a message inserted at its sorted place shifts the ids of
      // the rows after it.
      EXPECT_EQ(t.specs[i].id, i);
      EXPECT_EQ(t.specs[i].flags, 1u);
      if (i > 0) {
        // Strictly less, so a duplicate name fails as well as a misplaced one.
        EXPECT_LT(std::strcmp(t.specs[i - 1].name, t.specs[i].name), 0);
      }
    }
  }
  EXPECT_STREQ(flashdriver_send_table[0].name, "bank_clear");
  EXPECT_STREQ(flashdriver_send_table[FLASHDRIVER_SEND_COUNT - 1].name, "unlock_blocks_enabled");
}

// Top-level items of a field spec: name and type text, nested braces kept.
std::vector<std::pair<std::string, std::string>> topItems(const char* spec) {
  std::vector<std::pair<std::string, std::string>> items;
  const std::string s(spec);
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '|')) ++i;
    if (i >= s.size()) break;
    // An item needs its colon, where the name ends and the type starts. In "a:%num% |b:{} " the
    // colon is at 1, the type ends at the blank at 7, and the next round starts at b.
    const size_t colon = s.find(':', i);
    std::string name = s.substr(i, colon - i);
    size_t j = colon + 1;
    int depth = 0;
    // A blank ends the type only outside braces, so a nested record stays one item.
    while (j < s.size() && !(depth == 0 && s[j] == ' ')) {
      if (s[j] == '{') ++depth;
      if (s[j] == '}') --depth;
      ++j;
    }
    items.emplace_back(name, s.substr(colon + 1, j - colon - 1));
    i = j;
  }
  return items;
}

bool kindFits(FlashFieldKind kind, const std::string& type) {
  switch (kind) {
    case FlashFieldKind::Long: return type == "%lnum%";
    case FlashFieldKind::Num:
    case FlashFieldKind::Bool:
    case FlashFieldKind::Byte:
    case FlashFieldKind::Half: return type == "%num%";
    case FlashFieldKind::Text: return type == "%str%";
    case FlashFieldKind::Addr: return type == "{}";
    case FlashFieldKind::Bytes:
    case FlashFieldKind::Halves:
    case FlashFieldKind::Words: return type == "{count:%num%";
    case FlashFieldKind::Einfo: return type == "{id:%num%";
    case FlashFieldKind::Agent: return type.rfind("{start_addr:{}", 0) == 0;
  }
  return false;
}

// The field lists drive packing; the spec texts go to the peer. Both must
// name the same fields in the same order with fitting types, and the bar
// stands before the first reply field.
TEST(FlashProtocol, FieldListsMatchTheSpecTexts) {
  for (const Table& t : kTables) {
    for (int32_t i = 0; i < t.count; ++i) {
      SCOPED_TRACE(t.specs[i].name);
      const std::string spec = t.specs[i].spec;
      ASSERT_FALSE(spec.empty());
      EXPECT_EQ(spec.back(), ' ');
      auto items = topItems(t.specs[i].spec);
      const FlashFieldList& list = t.fields[i];
      // The lengths must agree before the loop indexes items by k. ASSERT leaves the whole test,
      // so later messages are then not looked at.
      ASSERT_EQ(static_cast<int32_t>(items.size()), list.count);
      ASSERT_LE(list.count, FLASHDRIVER_MAX_FIELDS);
      int32_t firstOutput = -1;
      for (int32_t k = 0; k < list.count; ++k) {
        SCOPED_TRACE(list.fields[k].name);
        EXPECT_EQ(items[k].first, list.fields[k].name);
        // the array type splits at its blank; compare its first word
        std::string type = items[k].second;
        const size_t blank = type.find(' ');
        if (type.rfind("{start_addr", 0) != 0 && blank != std::string::npos)
          type = type.substr(0, blank);
        EXPECT_TRUE(kindFits(list.fields[k].kind, type)) << items[k].second;
        if (list.fields[k].output && firstOutput < 0) firstOutput = k;
      }
      const size_t bar = spec.find('|');
      if (firstOutput < 0) {
        EXPECT_EQ(bar, std::string::npos);
      } else {
        ASSERT_NE(bar, std::string::npos);
        // The text from the bar on is split again; topItems skips the bar itself, so front is the
        // first reply field.
        EXPECT_EQ(topItems(spec.substr(bar).c_str()).front().first, list.fields[firstOutput].name);
      }
    }
  }
}

}  // namespace
