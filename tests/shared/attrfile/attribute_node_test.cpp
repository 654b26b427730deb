#include "shared/attrfile/attribute_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/attrfile/attribute_file.h"
#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_stringlist.h"
#include "attrfile_test_util.h"

namespace {

using attrfile_test::take;
using attrfile_test::texts;
using testing::ElementsAre;

std::vector<std::string> childNames(const AttributeNode& node) {
  std::vector<std::string> names;
  for (AttributeNode* c = node.firstChild(false); c != nullptr; c = c->nextSibling(false)) {
    names.push_back(c->name);
  }
  return names;
}

std::vector<std::string> strList(const StrListNode* e) {
  std::vector<std::string> out;
  for (; e != nullptr; e = listNodeNext(e)) out.push_back(strListNodeText(e));
  return out;
}

TEST(AttributeTree, IntegerWidening) {
  AttributeNode n("n");
  n.addInt32("v", -1);
  EXPECT_EQ(n.getInt64("v", 7, true), 0xFFFFFFFFll);
  EXPECT_EQ(n.getInt64("v", 7, false), -1);
  EXPECT_EQ(n.getInt64Required("v", 7, true), 0xFFFFFFFFll);
  n.addInt64("w", 0x123456789ll);
  EXPECT_EQ(n.getInt32("w", 5), 5);  // an int64 is not an int32
  EXPECT_EQ(AttributeNode::attributeInt64(n.findAttribute("v")), -1);
  EXPECT_EQ(AttributeNode::attributeInt32(n.findAttribute("w")), -1);
}

TEST(AttributeTree, RequiredLookupWarnsAndMarks) {
  AttributeFile file("ctx", nullptr, false);
  AttributeNode* y = file.addChild("y");
  AttributeNode* x = y->addChild("x");
  x->addInt32("a", 3);
  MessageSinkCapture capture;
  EXPECT_STREQ(x->getStrRequired("a", "dflt"), "dflt");
  EXPECT_NE(x->flags & AttributeNode::reportedMissing, 0);
  EXPECT_EQ(x->getInt32Required("b", 9), 9);
  EXPECT_THAT(texts(capture),
              ElementsAre("4:\"y.x\": is missing required str attribute \"a\"",
                          "4:\"y.x\": is missing required int32 attribute \"b\""));
}

TEST(AttributeTree, TextToNumberGetters) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"0xFFFFFFFF", 42}, {"0x10", 16}, {"", 0}, {"5 ", 42}, {"-5", -5}, {"010", 8}, {"abc", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AttributeNode n("n");
    n.addStr("s", c.text);
    EXPECT_EQ(n.getInt32OrText("s", 42), c.expected);
    EXPECT_EQ(n.getInt32OrTextRequired("s", 42), c.expected);
  }
  AttributeNode n("n");
  n.addStr("big", "0x123456789");
  n.addStr("ones", "0xFFFFFFFFFFFFFFFF");
  EXPECT_EQ(n.getInt64OrText("big", 1, false), 0x123456789ll);
  EXPECT_EQ(n.getInt64OrText("ones", 1, false), 1);
  MessageSinkCapture capture;
  n.addStrList("l", "x");
  EXPECT_EQ(n.getInt32OrTextRequired("l", 4), 4);
  EXPECT_THAT(texts(capture), ElementsAre("4:\"n\": is missing required str attribute \"l\""));
}

TEST(AttributeTree, ChildIndexFollowsNewestChild) {
  AttributeNode root("r");
  root.addChild("");
  EXPECT_EQ(root.findChild(""), nullptr);
  EXPECT_EQ(root.findChild(nullptr), nullptr);
  AttributeNode* a1 = root.addChild("a");
  AttributeNode* a2 = root.addChild("a");
  EXPECT_EQ(root.findChild("a"), a2);
  // Removing the older child must not hide the newer one.
  EXPECT_EQ(root.removeChild(a1, false), a1);
  EXPECT_EQ(a1->parent, nullptr);
  delete a1;
  EXPECT_EQ(root.findChild("a"), a2);
  AttributeNode* a3 = root.addChild("a");
  EXPECT_EQ(root.removeChild(a3, true), nullptr);
  EXPECT_EQ(root.findChild("a"), nullptr);  // a2 is still listed but unfindable
  EXPECT_EQ(root.childCount(false), 2u);
  AttributeNode* b = root.replaceChild("b");
  EXPECT_EQ(root.findChild("b"), b);
  EXPECT_EQ(root.last, b);
  root.addChild("c")->addChild("d");
  EXPECT_NE(root.findChildPath("c", "d"), nullptr);
  EXPECT_EQ(root.findChildPath("c", "x", "d"), nullptr);
  EXPECT_EQ(root.removeChildNamed("zz", true), nullptr);
}

TEST(AttributeTree, FullNameCarriesFileOnlyForOneFile) {
  AttributeFile file("ctx", nullptr, false);
  AttributeNode* x = file.addChild("y")->addChild("x");
  file.openedFiles->append("F");
  EXPECT_EQ(take(x->fullName(true)), "F:y.x");
  EXPECT_EQ(take(x->fullName(false)), "y.x");
  file.openedFiles->append("G");
  EXPECT_EQ(take(x->fullName(true)), "y.x");
  // A clone keeps the root flag but is no file: no prefix, and its own name counts.
  file.openedFiles->clear();
  file.openedFiles->append("F");
  AttributeNode* copy = AttributeNode::clone(&file);
  EXPECT_NE(copy->flags & AttributeNode::fileRoot, 0);
  EXPECT_EQ(take(copy->findChildPath("y", "x")->fullName(true)), ".y.x");
  delete copy;
  AttributeNode plain("p");
  AttributeNode* e = plain.addChild("")->addChild("q");
  EXPECT_EQ(take(e->fullName(true)), "p..q");
}

TEST(AttributeTree, FileNameCheck) {
  struct Case {
    const char* text;
    bool warns;
  } cases[] = {
      {"C:foo", true}, {"c:", true}, {"C:\\foo", false}, {"C:/foo", false}, {"/abs", false},
      {"1:x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AttributeNode n("n");
    n.addStr("f", c.text);
    MessageSinkCapture capture;
    EXPECT_STREQ(n.getFileName("f", nullptr), c.text);
    EXPECT_EQ(capture.messages().size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(capture.messages()[0].text,
                std::string("filename attribute \"f\" appears to not have been backslashed \"") +
                    c.text + "\"");
    }
  }
}

TEST(AttributeTree, AttributeBool) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"  Yes", true}, {"  on", true}, {"TRUE", true}, {"1", true},
      {"yes ", false}, {"yesno", false}, {"0", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AttributeNode n("n");
    n.addStr("b", c.text);
    EXPECT_EQ(AttributeNode::attributeBool(n.findAttribute("b")), c.expected);
  }
  AttributeNode n("n");
  n.addInt32("i", 2);
  n.addStrList("l", "yes");
  EXPECT_TRUE(AttributeNode::attributeBool(n.findAttribute("i")));
  EXPECT_FALSE(AttributeNode::attributeBool(n.findAttribute("l")));
}

TEST(AttributeTree, SettersAndLists) {
  AttributeNode n("n");
  EXPECT_FALSE(n.setStr("s", "a"));
  const char* before = n.getStr("s", nullptr);
  // Later records must not move the text a getter handed out.
  for (int i = 0; i < 100; ++i) n.addInt32("filler", i);
  EXPECT_STREQ(before, "a");
  EXPECT_TRUE(n.appendStr("s", "b"));
  EXPECT_STREQ(n.getStr("s", nullptr), "ab");
  n.addInt32("k", 1);
  EXPECT_TRUE(n.appendStr("k", "t"));  // another kind: replaced by the text
  EXPECT_STREQ(n.getStr("k", nullptr), "t");
  EXPECT_FALSE(n.appendStrList("l", "x"));
  EXPECT_TRUE(n.appendStrList("l", "y"));
  EXPECT_THAT(strList(n.getStrList("l")), ElementsAre("x", "y"));
  EXPECT_TRUE(n.setStrList("l", "z"));
  EXPECT_THAT(strList(n.getStrList("l")), ElementsAre("z"));
  n.appendInt32List("il", 1);
  n.appendInt32List("il", 2);
  const Int32ListNode* il = n.getInt32List("il");
  ASSERT_NE(il, nullptr);
  EXPECT_EQ(il->value, 1);
  EXPECT_EQ(listNodeNext(il)->value, 2);

  // Copying a list onto itself and onto other kinds.
  n.addStrList("m", "p");
  n.appendStrList("m", "q");
  EXPECT_TRUE(n.setStrListFrom("m", n.getStrList("m")));
  EXPECT_THAT(strList(n.getStrList("m")), ElementsAre("p", "q"));
  n.addInt32("i", 5);
  EXPECT_TRUE(n.setStrListFrom("i", nullptr));
  EXPECT_EQ(n.findAttribute("i")->kind, kAttrInt32);
  EXPECT_EQ(n.getInt32("i", 9), 0);
  EXPECT_FALSE(n.setStrListFrom("absent", nullptr));
  EXPECT_FALSE(n.hasAttribute("absent"));

  uint32_t count = 0;
  char** array = AttributeNode::attributeTextArray(n.findAttribute("m"), true, &count);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(array[0], "p");
  EXPECT_EQ(array[2], nullptr);
  gen_free_hook(array[0]);
  gen_free_hook(array[1]);
  gen_free_hook(array);
  n.addStrList("empty", "x");
  n.setStrListFrom("empty", nullptr);
  EXPECT_EQ(AttributeNode::attributeTextArray(n.findAttribute("empty"), false, &count), nullptr);
  EXPECT_EQ(count, 0u);
}

TEST(AttributeTree, RemoveAttribute) {
  AttributeNode n("n");
  n.addInt32("a", 1);
  EXPECT_FALSE(n.removeAttribute("b"));
  EXPECT_TRUE(n.removeAttribute("a"));
  EXPECT_EQ(n.attributeCount(), 0u);
  EXPECT_EQ(n.attributes, nullptr);
  n.addStr("a", "x");
  n.addStr("b", "y");
  n.addStr("a", "z");
  EXPECT_TRUE(n.removeAttribute("a"));
  EXPECT_STREQ(n.getStr("a", nullptr), "z");
  EXPECT_STREQ(AttributeNode::attributeName(n.firstAttribute()), "b");
  EXPECT_EQ(n.nextAttribute(n.nextAttribute(n.firstAttribute())), nullptr);
}

TEST(AttributeTree, SortChildren) {
  struct Child {
    const char* name;
    const char* k;
  };
  const Child children[] = {{"d", "b"}, {"a", nullptr}, {"c", "a"}, {"z", nullptr}, {"B", "c"}};
  auto build = [&](AttributeNode& root) {
    for (const Child& c : children) {
      AttributeNode* n = root.addChild(c.name);
      if (c.k != nullptr) n->addStr("k", c.k);
    }
  };
  {
    AttributeNode root("r");
    build(root);
    root.sortChildren("k", nullptr, false, true);  // a missing k sorts by the name
    EXPECT_THAT(childNames(root), ElementsAre("a", "c", "d", "B", "z"));
    EXPECT_EQ(root.last->next, nullptr);
    EXPECT_STREQ(root.last->name, "z");
  }
  {
    AttributeNode root("r");
    build(root);
    root.sortChildren("k", nullptr, false, false);
    EXPECT_THAT(childNames(root), ElementsAre("c", "d", "B", "a", "z"));
  }
  {
    AttributeNode root("r");
    build(root);
    root.sortChildren(nullptr, nullptr, true, false);
    EXPECT_THAT(childNames(root), ElementsAre("a", "B", "c", "d", "z"));
    root.sortChildrenByName();
    EXPECT_THAT(childNames(root), ElementsAre("B", "a", "c", "d", "z"));
  }
}

TEST(AttributeTree, MoveChildrenToFront) {
  AttributeNode root("r");
  for (const char* n : {"A", "x", "A", "y", "A"}) root.addChild(n);
  AttributeNode* a1 = root.first;
  AttributeNode* a3 = root.last;
  root.moveChildrenToFront("A");
  EXPECT_THAT(childNames(root), ElementsAre("A", "A", "A", "x", "y"));
  EXPECT_EQ(root.first, a3);
  EXPECT_EQ(root.first->next->next, a1);
  EXPECT_STREQ(root.last->name, "y");
}

TEST(AttributeTree, CloneCopyAndMerge) {
  AttributeNode src("s");
  src.flags = AttributeNode::openBlock | AttributeNode::hidden | 0x01;
  src.addStr("t", "v");
  src.addInt32("t", 2);  // duplicate name
  src.addInt64("w", 1ll << 40);
  src.addInt32List("il", 7);
  src.addChild("c")->addStr("deep", "d");
  AttributeNode* copy = AttributeNode::clone(&src);
  EXPECT_EQ(copy->flags, AttributeNode::hidden | 0x01);
  EXPECT_EQ(copy->attributeCount(), 3u);  // merge keeps one record per name
  EXPECT_STREQ(copy->getChildStr("c", "deep", nullptr), "d");
  delete copy;

  AttributeNode dst("d");
  AttributeNode* added = dst.addCopy(&src, false, "renamed");
  EXPECT_EQ(added->flags, 0);
  EXPECT_EQ(added->attributeCount(), 4u);  // the array as it is, duplicates included
  EXPECT_EQ(added->childCount(false), 0u);
  EXPECT_EQ(dst.findChild("renamed"), added);
  EXPECT_EQ(dst.addCopy(&src, true, nullptr)->childCount(false), 1u);

  AttributeNode m("m");
  m.addStr("t", "keep");
  m.mergeAttributes(&src, false);
  EXPECT_STREQ(m.getStr("t", nullptr), "keep");
  EXPECT_EQ(m.getInt64("w", 0, false), 1ll << 40);
  m.mergeAttributes(&src, true);
  EXPECT_EQ(m.getInt32("t", 0), 2);  // the later record of the name wins
}

// A chain as deep as the reader builds is copied without a call per level.
TEST(AttributeTree, DeepTreesAreCopied) {
  constexpr int kDepth = 100000;
  AttributeNode src("s");
  AttributeNode* node = &src;
  for (int i = 0; i < kDepth; ++i) node = node->addChild("a");
  node->addInt32("v", 1);
  AttributeNode holder("h");
  AttributeNode* copies[] = {AttributeNode::clone(&src), holder.addCopy(&src, true, nullptr)};
  for (const AttributeNode* copy : copies) {
    int depth = 0;
    for (; copy->first != nullptr; copy = copy->first, ++depth) ASSERT_EQ(copy->first, copy->last);
    EXPECT_EQ(depth, kDepth);
    EXPECT_EQ(copy->getInt32("v", 0), 1);
  }
  delete copies[0];
}

// A copy added inside its own source copies the source as it was before.
TEST(AttributeTree, CopyIntoItsOwnSource) {
  AttributeNode root("r");
  AttributeNode* a = root.addChild("a");
  a->addInt32("v", 1);
  a->addChild("b");
  AttributeNode* self = a->addCopy(a, true, "self");
  EXPECT_THAT(childNames(*a), ElementsAre("b", "self"));
  EXPECT_THAT(childNames(*self), ElementsAre("b"));
  EXPECT_EQ(self->getInt32("v", 0), 1);
  AttributeNode* up = a->findChild("b")->addCopy(&root, true, "up");
  EXPECT_THAT(childNames(*up), ElementsAre("a"));
  EXPECT_THAT(childNames(*up->findChild("a")), ElementsAre("b", "self"));
  EXPECT_THAT(childNames(*up->findChild("a")->findChild("b")), ElementsAre());
}

TEST(AttributeTree, HiddenChildrenAndChildGetters) {
  AttributeNode root("r");
  AttributeNode* h = root.addChild("h");
  h->flags |= AttributeNode::hidden;
  AttributeNode* v = root.addChild("v");
  v->addInt32("i", 3);
  v->addChild("g")->addInt64("x", 9);
  EXPECT_EQ(root.childCount(true), 1u);
  EXPECT_EQ(root.firstChild(true), v);
  EXPECT_EQ(h->nextSibling(true), v);
  EXPECT_EQ(root.getChildInt32("v", "i", 0), 3);
  EXPECT_EQ(root.getGrandchildInt64Required("v", "g", "x", 0), 9);
  MessageSinkCapture capture;
  EXPECT_EQ(root.getChildInt32Required("missing", "i", 4), 4);  // no warning for a missing node
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(attributeKindName(4), std::string("int64"));
  EXPECT_EQ(attributeKindName(9), std::string(""));
  v->addStr("q", "a\"b");
  EXPECT_EQ(take(v->getStrRequiredQuoted("q", nullptr)), "\"a\\\"b\"");
  EXPECT_EQ(take(v->getStrRequiredEscaped("q", nullptr)), "a\\\"b");
}

}  // namespace
