/*
 * Puts a linked string list through one long random run and a set of small worked examples. In the
 * random run every operation is applied to the list and to a std::list of Ref, and the two are
 * compared after each step, so both sides must change together. The helpers flatten the list into
 * vectors by walking from head along next, which leaves the remaining link and count checks to
 * LinksValid. The examples pin down what random texts rarely reach: splitting, joining, sharing of
 * string storage and arguments taken from the list itself.
 */
#include "shared/libcxxutil/ut_stringlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "support/ut_dlink_check.h"

namespace {

// A null string and an empty one both come out as "" here, so a comparison of texts alone cannot
// tell them apart; Nulls supplies the difference.
std::vector<std::string> Texts(const UTStringList& list) {
  std::vector<std::string> texts;
  for (const UTStringListNode* node = list.head; node != nullptr; node = node->next) {
    texts.emplace_back(node->string.c_str());
  }
  return texts;
}

void Fill(UTStringList& list, std::initializer_list<const char*> texts) {
  for (const char* text : texts) {
    list.append(text);
  }
}

std::vector<UTStringListNode*> Nodes(const UTStringList& list) {
  std::vector<UTStringListNode*> nodes;
  for (UTStringListNode* node = list.head; node != nullptr; node = node->next) {
    nodes.push_back(node);
  }
  return nodes;
}

// k may run from 0 to the node count. At the count the walk ends on null, which insertBefore takes
// as "append"; a larger k would dereference null.
UTStringListNode* NodeAt(const UTStringList& list, int k) {
  UTStringListNode* node = list.head;
  while (k-- > 0) {
    node = node->next;
  }
  return node;
}

// Returns the difference of the first lowercased bytes that differ, or 0 when both texts end
// together. A shorter text sorts first: "ab" against "abc" gives 0 - 99. The unsigned char casts
// matter because tolower is undefined for negative values other than EOF.
int Caseless(void*, const void* a, const void* b) {
  const char* x = static_cast<const UTString*>(a)->c_str();
  const char* y = static_cast<const UTString*>(b)->c_str();
  for (;; ++x, ++y) {
    int cx = std::tolower(static_cast<unsigned char>(*x));
    int cy = std::tolower(static_cast<unsigned char>(*y));
    if (cx != cy || cx == 0) {
      return cx - cy;
    }
  }
}

// Makes each pair a tie, so a stable sort has to return the input order unchanged.
int AllEqual(void*, const void*, const void*) { return 0; }

// Reference element: the text, and whether the string is the null string.
struct Ref {
  // When this is set, text is "", the same text a non-null empty string has.
  bool null;
  std::string text;
};
using RefList = std::list<Ref>;

std::vector<std::string> Texts(const RefList& ref) {
  std::vector<std::string> texts;
  for (const Ref& r : ref) {
    texts.push_back(r.text);
  }
  return texts;
}

std::vector<bool> Nulls(const UTStringList& list) {
  std::vector<bool> nulls;
  for (const UTStringListNode* node = list.head; node != nullptr; node = node->next) {
    nulls.push_back(node->string.isNull());
  }
  return nulls;
}

std::vector<bool> Nulls(const RefList& ref) {
  std::vector<bool> nulls;
  for (const Ref& r : ref) {
    nulls.push_back(r.null);
  }
  return nulls;
}

}  // namespace

// The list against std::list, checking order, count, null-ness and the links
// after each step. Null entries in the pool stand for null texts.
TEST(UTStringListRandom, TenThousandOperationsAgreeWithStdList) {
  // Few, short texts make duplicates frequent, so removals, searches and unique sorts often have
  // something to hit. Null and "" are equal as texts but differ in null-ness, and "\xE9" is a
  // negative char on platforms where char is signed.
  const char* const pool[] = {nullptr, "", "a", "b", "A", "ab", "b;c", "\xE9"};
  constexpr int poolSize = static_cast<int>(std::size(pool));
  // The fixed seed repeats the same sequence on the same standard library, so a step number from a
  // failure trace can be reached again.
  std::mt19937 rng(2107);
  // Gives 0 to n - 1 and needs n of at least 1, which is why picking an existing node is guarded
  // by size > 0.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto refOf = [](const char* text) { return Ref{text == nullptr, text != nullptr ? text : ""}; };
  UTStringList list;
  RefList ref;
  bool checkNulls = true;
  for (int step = 0; step < 10000; ++step) {
    int op = pick(15);
    const char* text = pool[pick(poolSize)];
    int size = static_cast<int>(ref.size());
    SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op << " size " << size);
    checkNulls = true;
    switch (op) {
      case 0:
        list.append(text);
        ref.push_back(refOf(text));
        break;
      case 1:
        list.prepend(UTString(text));
        ref.push_front(refOf(text));
        break;
      case 2: {
        // k can equal size. NodeAt then gives null and std::next gives end(), so both sides
        // append.
        int k = pick(size + 1);
        list.insertBefore(NodeAt(list, k), text);
        ref.insert(std::next(ref.begin(), k), refOf(text));
        break;
      }
      case 3:
        if (size > 0) {
          int k = pick(size);
          // Read before the erase, because the node that holds the link is gone afterwards. For
          // the last node the expected result is null.
          UTStringListNode* following = NodeAt(list, k)->next;
          EXPECT_EQ(list.erase(NodeAt(list, k)), following);
          ref.erase(std::next(ref.begin(), k));
        }
        break;
      case 4:
        // Called on an empty list as well, where it must do nothing; the reference needs the guard
        // because pop_back on an empty std::list is undefined.
        list.removeLast();
        if (!ref.empty()) {
          ref.pop_back();
        }
        break;
      case 5: {
        // Removal goes by text, so a null argument and "" share one key and take out both null and
        // empty entries.
        std::string key = text != nullptr ? text : "";
        list.removeAll(text);
        ref.remove_if([&](const Ref& r) { return r.text == key; });
        break;
      }
      case 6:
        if (size > 0) {  // by one of the list's own strings
          int k = pick(size);
          // A copy, since the element it comes from is itself among those removed.
          std::string key = std::next(ref.begin(), k)->text;
          list.removeAll(NodeAt(list, k)->string);
          ref.remove_if([&](const Ref& r) { return r.text == key; });
        }
        break;
      case 7: {
        UTStringList other;
        other.append(text);
        other.append(pool[pick(poolSize)]);
        std::vector<std::string> keys = Texts(other);
        list.removeAllIn(&other);
        ref.remove_if(
            [&](const Ref& r) { return std::count(keys.begin(), keys.end(), r.text) > 0; });
        break;
      }
      case 8: {
        UTStringListNode* found = list.find(text);
        std::string key = text != nullptr ? text : "";
        auto it = std::find_if(ref.begin(), ref.end(), [&](const Ref& r) { return r.text == key; });
        // The reference's iterator is turned into a position and then into a node, so the test
        // demands the first match and not just some node with the same text.
        EXPECT_EQ(found, it == ref.end()
                             ? nullptr
                             : NodeAt(list, static_cast<int>(std::distance(ref.begin(), it))));
        break;
      }
      case 9:
        // Doubling is limited to lists below 100 entries, so the largest result is 198 and the run
        // stays fast.
        if (size < 100) {
          list.appendList(&list);
          // Splicing a std::list into itself this way is not allowed, so the elements come from a
          // copy.
          RefList copy = ref;
          ref.splice(ref.end(), copy);
        }
        break;
      case 10:
      case 11: {
        bool stable = op == 10;
        bool unique = pick(2) == 0;
        std::vector<UTStringListNode*> before = Nodes(list);
        list.sort(stable, unique, &UTStringList::compareStrings);
        // std::list::sort is stable, so after a stable sort the null flags must agree too. strcmp
        // compares bytes as unsigned char, the order expected of compareStrings.
        ref.sort([](const Ref& x, const Ref& y) {
          return std::strcmp(x.text.c_str(), y.text.c_str()) < 0;
        });
        if (unique) {
          ref.unique([](const Ref& x, const Ref& y) { return x.text == y.text; });
        }
        // The surviving nodes are the first ones, sorted in place.
        std::vector<UTStringListNode*> after = Nodes(list);
        // The pointers are compared and not followed: after a unique sort the tail of this vector
        // refers to nodes that no longer exist. For b, a, b the first two nodes remain and now
        // hold a and b.
        before.resize(after.size());
        EXPECT_EQ(after, before);
        // Which of a null and an empty string comes first is open when unstable.
        checkNulls = stable;
        if (!stable) {
          // The reference drops its flags here and the list drops its null strings after the
          // checks below, so the next step starts with both sides in agreement.
          for (Ref& r : ref) {
            r.null = false;
          }
        }
        break;
      }
      case 12:
        list.appendConcat(text, "x");
        // Never null, even for a null text, because the "x" part is always present.
        ref.push_back(Ref{false, std::string(text != nullptr ? text : "") + "x"});
        break;
      case 13: {
        UTStringList* copy = UTStringList::clone(&list);
        EXPECT_TRUE(copy->equalsList(&list));
        if (copy->count > 0) {
          // No pool text, with or without the added "x", is "zz", so the lists must now differ.
          // The text check after the switch also shows that changing the clone left the original
          // alone.
          copy->head->string.assignCString("zz");
          EXPECT_FALSE(copy->equalsList(&list));
        }
        delete copy;
        break;
      }
      case 14:
        // Clears long lists at once and others about once in 30 tries, so that the operations keep
        // meeting empty and short lists.
        if (size > 150 || pick(30) == 0) {
          list.clear();
          ref.clear();
        }
        break;
    }
    // These are ASSERTs because later steps build on this state, and one disagreement would make
    // the rest meaningless. The links come first since the text comparison walks them.
    ASSERT_TRUE(LinksValid(list));
    ASSERT_EQ(list.count, static_cast<int32_t>(ref.size()));
    ASSERT_EQ(Texts(list), Texts(ref));
    if (checkNulls) {
      ASSERT_EQ(Nulls(list), Nulls(ref));
    } else {
      // Forget the null-ness the unstable sort left open.
      for (UTStringListNode* node = list.head; node != nullptr; node = node->next) {
        if (node->string.isNull()) {
          node->string.assignCString("");
        }
      }
    }
  }
}

TEST(UTStringList, SplitExamples) {
  struct Case {
    const char* delimiters;
    const char* text;
    std::vector<std::string> fields;
  };
  // Fields are added behind existing entries, and empty fields are dropped: ";a;;b;" gives just a
  // and b. Each character of delimiters separates on its own, while an empty set leaves the text
  // whole.
  const Case cases[] = {
      {";", ";a;;b;", {"a", "b"}},
      {"", ";a;;b;", {";a;;b;"}},
      {";", "", {}},
      {",;", "a,b;c", {"a", "b", "c"}},
      {";", "abc", {"abc"}},
      {";", "a;", {"a"}},
      {";", ";;;", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "split '" << c.text << "' at '" << c.delimiters << "'");
    UTStringList list;
    list.append("first");
    UTString text(c.text);
    list.split(UTString(c.delimiters), text);
    std::vector<std::string> expected{"first"};
    expected.insert(expected.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(Texts(list), expected);
    EXPECT_TRUE(LinksValid(list));
    if (*c.delimiters == '\0' && *c.text != '\0') {
      // Compares the character pointers, not the texts, so an equal copy in other storage would
      // fail.
      EXPECT_EQ(list.tail->string.c_str(), text.c_str());  // shared, not copied
    }
  }
}

TEST(UTStringList, JoinExamples) {
  struct Case {
    const char* separator;
    const char* initial;
    std::string expected;
  };
  // The separator goes between entries and also after a non-empty initial text: "w" with ","
  // becomes "w,x,y,z", while an empty or null start gets no leading separator. A null separator
  // acts like an empty one.
  const Case cases[] = {
      {",", "", "x,y,z"},     {",", "w", "w,x,y,z"},      {nullptr, "", "xyz"},
      {nullptr, "w", "wxyz"}, {"--", nullptr, "x--y--z"}, {"", "w", "wxyz"},
  };
  UTStringList list;
  Fill(list, {"x", "y", "z"});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "separator " << (c.separator ? c.separator : "(null)")
                                      << " into " << (c.initial ? c.initial : "(null)"));
    UTString result(c.initial);
    list.join(c.separator, &result);
    EXPECT_EQ(std::string(result.c_str()), c.expected);
    EXPECT_EQ(result.length(), static_cast<int32_t>(c.expected.size()));
  }

  UTStringList empty;
  UTString kept("w");
  // An empty list adds neither text nor separator to the target.
  empty.join(",", &kept);
  EXPECT_STREQ(kept.c_str(), "w");
  list.join(",", nullptr);

  // Joining into one of the list's own strings uses that string's old text.
  list.join(",", &list.head->string);
  // The head was "x", so it becomes "x" plus "," plus the old "x,y,z". The next join appends the
  // new head, "y" and the old "z" to the tail's "z".
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"x,x,y,z", "y", "z"}));
  list.join(nullptr, &list.tail->string);
  EXPECT_STREQ(list.tail->string.c_str(), "zx,x,y,zyz");
}

TEST(UTStringList, SortExamples) {
  {
    SCOPED_TRACE("unique");
    UTStringList list;
    Fill(list, {"b", "a", "b", "a"});
    list.sort(true, true, &UTStringList::compareStrings);
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(list.count, 2);
    EXPECT_TRUE(LinksValid(list));
  }
  {
    SCOPED_TRACE("unique keeps texts that only a caseless comparator finds equal");
    UTStringList list;
    Fill(list, {"b", "a", "B", "A", "a"});
    list.sort(true, true, &Caseless);
    // Unique drops a neighbour only when its text is identical. Sorted without case the run is a,
    // A, a, and since the A stands between them both a entries stay.
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"a", "A", "a", "b", "B"}));
  }
  {
    SCOPED_TRACE("stable sort with an all-equal comparator");
    for (int n : {5, 70}) {
      UTStringList list;
      for (int i = 0; i < n; ++i) {
        // The numbers count down, 5 to 1 for n = 5, so any reordering shows in the result.
        list.append(std::to_string(n - i).c_str());
      }
      std::vector<std::string> before = Texts(list);
      list.sort(true, false, &AllEqual);
      EXPECT_EQ(Texts(list), before);
    }
  }
  {
    SCOPED_TRACE("compareStrings compares bytes unsigned");
    UTStringList list;
    Fill(list, {"\xE9", "z", "abc", "ab"});
    list.sort(false, false, &UTStringList::compareStrings);
    // As an unsigned byte \xE9 is 233 and follows "z"; as a signed char it would be negative and
    // come first.
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"ab", "abc", "z", "\xE9"}));
  }
}

TEST(UTStringList, NullAndEmptyTexts) {
  UTStringList list;
  UTStringListNode* null = list.append(static_cast<const char*>(nullptr));
  EXPECT_TRUE(null->string.isNull());
  // The search goes by text, so "" finds the entry that was added as null.
  EXPECT_EQ(list.find(""), null);
  list.append("");
  list.append("keep");
  list.prepend(UTString());
  EXPECT_EQ(list.count, 4);
  list.removeAll(static_cast<const char*>(nullptr));  // every empty and null string
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"keep"}));

  list.appendConcat(nullptr, nullptr);
  list.appendConcat("", nullptr);
  list.prependConcat("a", nullptr, "c");
  list.prependConcat("p", "q");
  list.appendConcat("1", "2", "3");
  // The result is null when each part is null, and empty but not null once one part is "".
  // Prepending "ac" and then "pq" leaves "pq" in front, which puts those two entries at positions
  // 3 and 4.
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"pq", "ac", "keep", "", "", "123"}));
  EXPECT_TRUE(NodeAt(list, 3)->string.isNull());
  EXPECT_FALSE(NodeAt(list, 4)->string.isNull());
}

TEST(UTStringList, AddingSharesAndComparingLists) {
  UTString shared("text");
  uint64_t header = shared.headerWord();
  UTStringList list;
  UTStringListNode* node = list.append(shared);
  EXPECT_EQ(node->string.c_str(), shared.c_str());
  // Adding a UTString shares its storage, so the reference count kept in the header word rises by
  // exactly one unit.
  EXPECT_EQ(shared.headerWord(), header + UTString::kOneReference);
  list.insertBefore(node, UTString("first"));
  list.insertBefore(nullptr, "last");
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"first", "text", "last"}));

  UTStringList same(&list);
  UTStringList reordered;
  // The same three texts in another order, to show that equality depends on position and not just
  // on content and count.
  Fill(reordered, {"text", "first", "last"});
  UTStringList shorter;
  Fill(shorter, {"first", "text"});
  EXPECT_TRUE(list.equalsList(&same));
  EXPECT_FALSE(list.equalsList(&reordered));
  EXPECT_FALSE(list.equalsList(&shorter));
  EXPECT_FALSE(list.equalsList(nullptr));
  EXPECT_EQ(UTStringList::clone(nullptr), nullptr);
  UTStringList none(nullptr);
  EXPECT_EQ(none.count, 0);

  list.clear();
  same.clear();
  EXPECT_EQ(shared.headerWord(), header);  // both copies gave their references back
  EXPECT_TRUE(LinksValid(list));
}

// Operations whose argument is the list itself or one of its own strings.
TEST(UTStringList, OperationsOnItsOwnContents) {
  UTStringList list;
  Fill(list, {"a", "b"});
  // Just the two entries present at the call may be copied; following next to the end while
  // appending would never finish.
  list.appendList(&list);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"a", "b", "a", "b"}));
  list.assignList(&list);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"a", "b", "a", "b"}));

  // The string given goes away with the first node erased.
  list.removeAll(list.head->string);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"b", "b"}));
  list.append("c");
  // A bare pointer into the head's text holds no reference, so the key must outlast the removal of
  // the node that owns it.
  list.removeAll(list.head->string.c_str());
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"c"}));

  list.split(UTString(";"), UTString("x;y"));
  // The keys are the very nodes being removed, and c, x and y must still all go.
  list.removeAllIn(&list);
  EXPECT_EQ(list.count, 0);
  EXPECT_TRUE(LinksValid(list));
}
