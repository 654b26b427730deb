/*
 * Checks a table of text entries, and the static functions that call through a record of
 * callbacks. The first test builds up one table step by step, so its later expectations rest on
 * the earlier calls. The others pass no record, an empty record and a filled one to the functions,
 * and read the effects back from return values and a log.
 */
#include "shared/attrfile/macro_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/attrfile/file_access_hooks.h"

namespace {

// Follows next from first() to end(), so the result shows the table's own order and not the order
// of insertion: B is set before A, yet the list reads A, B.
std::vector<std::string> names(const macro_table& t) {
  std::vector<std::string> out;
  for (SplayStringMap::Node* n = t.map->first(); n != t.map->end(); n = n->next) {
    out.push_back(n->entry().key.c_str());
  }
  return out;
}

TEST(MacroTable, SetLookupEraseMerge) {
  macro_table t;
  t.set("B", "1", false);
  t.set("A", nullptr, false);
  t.set("B", "2", true);
  EXPECT_STREQ(t.lookup("B"), "2");
  EXPECT_EQ(t.map->find(UTString("B"))->entry().flag, 1);
  EXPECT_STREQ(t.lookup("A"), "");  // no value reads as the empty text
  EXPECT_EQ(t.lookup("a"), nullptr);
  EXPECT_EQ(t.lookup("C"), nullptr);
  EXPECT_EQ(names(t), (std::vector<std::string>{"A", "B"}));

  // The lengths cut both texts: "Cxx" with 1 is the key C, and "value" with 3 is stored as "val".
  // Looking up "Cyy" with 1 therefore finds the same entry.
  t.set_counted("Cxx", 1, "value", 3, false);
  EXPECT_STREQ(t.lookup_counted("Cyy", 1), "val");
  t.set_counted("D", 1, "ignored", 0, false);
  EXPECT_STREQ(t.lookup("D"), "");
  t.set_string(UTString("E"), UTString("e"), false);
  EXPECT_STREQ(t.lookup_string(UTString("E")), "e");

  t.erase("absent");
  t.erase(UTString("E"));
  t.erase("Dzz", 1);
  EXPECT_EQ(names(t), (std::vector<std::string>{"A", "B", "C"}));

  macro_table other;
  other.set("B", "other", false);
  other.set("Z", "z", false);
  // B is in both tables and keeps 2 from the target; Z is new and is added.
  t.merge(&other);
  EXPECT_STREQ(t.lookup("B"), "2");
  EXPECT_STREQ(t.lookup("Z"), "z");
  EXPECT_STREQ(other.lookup("Z"), "z");  // the source keeps its entries

  auto* heap = new macro_table();
  heap->set("x", "y", false);
  macro_table::destroy(heap, true);
}

struct HookLog {
  int released = 0;
  std::vector<std::string> calls;
};

TEST(FileAccessHooks, EmptyRecordBehavesLikeNone) {
  FileAccessHooks empty;
  for (const FileAccessHooks* h : {static_cast<const FileAccessHooks*>(nullptr), static_cast<const FileAccessHooks*>(&empty)}) {
    EXPECT_FALSE(FileAccessHooks::isDefined(h, "X"));
    EXPECT_EQ(FileAccessHooks::getValue(h, "X"), nullptr);
    EXPECT_EQ(FileAccessHooks::evalCommand(h, "echo 1"), nullptr);  // no built-in runner
    EXPECT_TRUE(FileAccessHooks::acceptFile(h, nullptr, "p", 0));
    EXPECT_EQ(FileAccessHooks::openFile(h, "/nonexistent/dir/file", "rt"), nullptr);
    FileAccessHooks::beforeWriteNode(h, nullptr, "", false);
  }
  FileAccessHooks::release(new FileAccessHooks(), true);
}

TEST(FileAccessHooks, CallbacksGetUserData) {
  HookLog log;
  FileAccessHooks* hooks = new FileAccessHooks(
      &log, [](void* u) { static_cast<HookLog*>(u)->released++; },
      [](void* u, const char* n) { return std::string(n) == "X"; },
      [](void*, const char* n) -> const char* { return std::string(n) == "X" ? "7" : nullptr; },
      nullptr,
      [](void* u, const char* from, const char* path, int32_t depth) {
        static_cast<HookLog*>(u)->calls.push_back(std::string(from ? from : "-") + ">" + path +
                                                  ":" + std::to_string(depth));
        return false;
      },
      nullptr, nullptr);
  EXPECT_TRUE(FileAccessHooks::isDefined(hooks, "X"));
  EXPECT_STREQ(FileAccessHooks::getValue(hooks, "X"), "7");
  EXPECT_FALSE(FileAccessHooks::acceptFile(hooks, nullptr, "main", 0));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"->main:0"}));
  // With false the callback runs but the record must stay usable, because the next call passes it
  // again. The call with true has to come last.
  FileAccessHooks::release(hooks, false);
  EXPECT_EQ(log.released, 1);
  FileAccessHooks::release(hooks, true);
  EXPECT_EQ(log.released, 2);
}

}  // namespace
