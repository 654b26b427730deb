// Deferred deletion at exit in priority order (FIFO among equal priorities)
// with its log lines, and the owned-pointer set that releases its blocks.
#include "shared/libcxxutil/ut_deleteable.h"

#include <gtest/gtest.h>

#include "support/lib_blocks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "shared/indgen_alloc.h"
#include "support/fake_log_host.h"

namespace {

// Points at the running fixture's list and is null between tests, so that destructors called from
// the library have somewhere to report.
std::vector<std::string>* deletions = nullptr;

class Tracked : public DeleteAble {
 public:
  explicit Tracked(std::string name) : name_(std::move(name)) {}
  // Uses deletions unchecked, so a Tracked object must be destroyed while a DeferredDeletion
  // fixture is set up.
  ~Tracked() override { deletions->push_back(name_); }

 private:
  std::string name_;
};

std::vector<std::string> zapLog(FakeLogHost& host) {
  std::vector<std::string> texts;
  for (const auto& r : host.records_with_category("deleteable")) texts.push_back(r.text);
  return texts;
}

class DeferredDeletion : public testing::Test {
 protected:
  void SetUp() override {
    // Set before zap_them, because a destructor run by that call may write through it. The log
    // host is cleared last, so the lines of this first call do not count.
    deletions = &deleted;
    zap_them();  // start from no registry whatever ran before
    host.register_table();
    host.clear();
  }
  void TearDown() override { deletions = nullptr; }

  std::vector<std::string> deleted;
  FakeLogHost host;
};

TEST_F(DeferredDeletion, AscendingPriorityAndFifoAmongEquals) {
  struct Registration {
    const char* name;
    float priority;
  };
  struct Case {
    const char* title;
    std::vector<Registration> registrations;
    std::vector<std::string> order;
  };
  // In the mixed case p5 and p5b share a priority with other entries registered between them, and
  // three entries share 0. A sort that does not keep equal entries in order could swap them.
  const Case cases[] = {
      {"2, 1, 1", {{"two", 2.0f}, {"one-a", 1.0f}, {"one-b", 1.0f}}, {"one-a", "one-b", "two"}},
      {"mixed",
       {{"p5", 5.0f}, {"neg", -1.5f}, {"z1", 0.0f}, {"p5b", 5.0f}, {"z2", 0.0f}, {"half", 0.5f},
        {"z3", 0.0f}},
       {"neg", "z1", "z2", "z3", "half", "p5", "p5b"}},
      {"single", {{"only", 3.0f}}, {"only"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    deleted.clear();
    for (const auto& r : c.registrations) DeleteAble::deleteAtExit(new Tracked(r.name), r.priority);
    DeleteAble::deleteAtExit(nullptr, 1.0f);  // skipped
    EXPECT_TRUE(deleted.empty());
    // Deletes the registered objects and leaves no registry, so the next case starts empty.
    zap_them();
    EXPECT_EQ(deleted, c.order);
  }
}

TEST_F(DeferredDeletion, LogLines) {
  // SetUp has already emptied the registry, so this call takes the early return; the one below has
  // an object to delete and logs the other ending.
  zap_them();  // no registry
  EXPECT_EQ(zapLog(host), (std::vector<std::string>{"zap_them: called", "zap_them: returning early"}));
  EXPECT_TRUE(deleted.empty());
  host.clear();
  DeleteAble::deleteAtExit(new Tracked("x"), 1.0f);
  zap_them();
  EXPECT_EQ(zapLog(host), (std::vector<std::string>{"zap_them: called", "zap_them: returning"}));
  EXPECT_EQ(deleted, (std::vector<std::string>{"x"}));
}

// ---- AutoFreeSet -----------------------------------------------------------

using test_support::FreeRecorder;

// Allocated through the hook that pairs with gen_free_hook, which the tests call for blocks that
// no set releases.
void* block() { return gen_calloc_hook(1, 16); }

TEST(AutoFreeSet, ReleasesEachBlockOnceInAddressOrder) {
  // Declared outside the inner block so that it is still recording when the set's destructor
  // releases the blocks.
  FreeRecorder frees;
  std::vector<void*> added;
  void* survivor = block();
  {
    AutoFreeSet set;
    EXPECT_EQ(set.add(static_cast<void*>(nullptr)), nullptr);
    for (int i = 0; i < 8; ++i) added.push_back(set.add(block()));
    EXPECT_EQ(set.add(added[3]), added[3]);  // twice: released once
    char* text = set.add(static_cast<char*>(block()));
    added.push_back(text);
    set.add(survivor);
    set.remove(survivor);
    set.remove(nullptr);
    // Eight blocks plus text make 9: the null, the repeated block and the removed survivor do not
    // count.
    EXPECT_EQ(set.size(), 9);
  }
  std::vector<void*> expected = added;
  std::sort(expected.begin(), expected.end());
  std::vector<void*> watched = added;
  // The survivor is watched but not expected, so its release by the set would show up as an extra
  // entry.
  watched.push_back(survivor);
  EXPECT_EQ(frees.freedAmong(watched), expected);
  gen_free_hook(survivor);
}

TEST(AutoFreeSet, AddArray) {
  FreeRecorder frees;
  std::vector<void*> expected;
  {
    AutoFreeSet set;
    EXPECT_EQ(set.addArray(static_cast<void**>(nullptr), -1), nullptr);
    // Count -1: the elements before the first null, then the array.
    auto** terminated = static_cast<char**>(gen_calloc_hook(4, sizeof(char*)));
    // Slot 2 stays null from the zeroed allocation and ends the count there. The block in slot 3
    // is not taken, so the test frees it.
    terminated[0] = static_cast<char*>(block());
    terminated[1] = static_cast<char*>(block());
    char* afterNull = static_cast<char*>(block());
    terminated[3] = afterNull;
    EXPECT_EQ(set.addArray(terminated, -1), terminated);
    // Noted while the set is alive, because the array these elements are read from is released
    // with it.
    expected = {terminated[0], terminated[1], terminated};
    EXPECT_FALSE(set.contains(afterNull));
    gen_free_hook(afterNull);
    // An explicit count takes exactly that many, passing over nulls.
    auto** counted = static_cast<void**>(gen_calloc_hook(4, sizeof(void*)));
    counted[0] = block();
    counted[2] = block();
    counted[3] = block();
    // Count 3 covers slots 0 to 2: the null in slot 1 is passed over, and slot 3 stays with the
    // test.
    set.addArray(counted, 3);
    expected.insert(expected.end(), {counted[0], counted[2], counted});
    EXPECT_FALSE(set.contains(counted[3]));
    gen_free_hook(counted[3]);
    // Forgets the frees made by the test itself, so that what is recorded from here on comes from
    // the set's destructor.
    frees.freed.clear();
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(frees.freedAmong(expected), expected);
}

TEST(AutoFreeSet, ForgetAllReleasesNothing) {
  FreeRecorder frees;
  void* a = block();
  void* b = block();
  {
    AutoFreeSet set;
    set.add(a);
    set.add(b);
    // Ownership returns to the test, which frees both blocks below; a release by the set as well
    // would free them twice.
    set.forgetAll();
    EXPECT_EQ(set.size(), 0);
  }
  EXPECT_TRUE(frees.freedAmong({a, b}).empty());
  gen_free_hook(a);
  gen_free_hook(b);
}

}  // namespace
