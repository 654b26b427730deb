/*
 * Exercises file lookup through an ordered list of directory nodes, where node 0 is the writable
 * top directory and a lower node supplies names that node 0 lacks. The tree tests write files
 * under top and base, start the layer with a mode, make V_ calls and then look at both directories
 * to see what was copied up, created or left alone. Mode and node list are process-wide, so a test
 * that needs a second configuration calls reset before activating again. Later tests check how
 * names map between nodes, and the two path canonicalisers, which work on a text buffer and need
 * no tree.
 */
#include "shared/gen_viewpath.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/lib_blocks.h"
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_file.h"
#include "shared/gen_largefile.h"
#include "shared/indgen_alloc.h"
#include "support/exit_trap.h"
#include "support/message_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/viewpath_tree.h"

namespace {

using test_support::read_file;
using test_support::set_env;

// The modes passed to gen_viewpathing, where 0 turns the layer off. They differ for a truncating
// write: SLOW still copies the lower file up first, FAST leaves that copy out.
constexpr int kSlow = 1;
constexpr int kFast = 2;


// Collects blocks of up to 256 bytes until gen_read gives zero or a negative count. A read error
// therefore just ends the text early and shows up as a mismatch in the caller, which also keeps
// ownership of the descriptor.
std::string read_fd(int fd) {
  std::string content;
  char buffer[256];
  for (;;) {
    const int32_t count = gen_read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    content.append(buffer, static_cast<size_t>(count));
  }
  return content;
}

// Counts copy-ups by the opening words of their message, because the path after them changes with
// the temporary directory. Tests that rely on the count set TVK_VP_DEBUG first.
int copy_messages(const MessageSinkCapture& capture) {
  int count = 0;
  for (const CapturedMessage& m : capture.messages()) {
    // A backward search from position 0 can match at the start of the text and nowhere else, so
    // this is a prefix test.
    if (m.text.rfind("Copied file to ", 0) == 0) ++count;
  }
  return count;
}

void close_fd(int fd) { EXPECT_EQ(::close(fd), 0); }

// Needs an exact match of code and text, but ignores order, repeats and any other messages in the
// capture.
bool has_message(const MessageSinkCapture& capture, int code, const std::string& text) {
  for (const CapturedMessage& m : capture.messages()) {
    if (m.code == code && m.text == text) return true;
  }
  return false;
}

// Every name a lower node holds stays as it was.
class ViewpathFiles : public ViewpathTree {
 protected:
  // The file goes into the lower tree alone, so an x.txt seen later in node 0 must come from the
  // calls under test or from the test itself.
  void SetUp() override {
    ViewpathTree::SetUp();
    dir_.write_file("base/x.txt", "lower");
  }
  // Runs before the base teardown so that the lower file is read as the test left it. A write that
  // went through to the lower node fails here, whichever test made it.
  void TearDown() override {
    EXPECT_EQ(read_file(base("x.txt")), "lower");
    ViewpathTree::TearDown();
  }
  // Gives each table row a fresh layer and no x.txt in node 0. Without the removal, the copy made
  // by one row would be found first by the next, which would then report no copy-up. Removing a
  // file that is not there is no error, so the first row passes too. The assertion leaves just
  // this function when it fails, not the calling test.
  void start_over(int mode) {
    reset();
    std::filesystem::remove(top("x.txt"));
    activate(mode);
    ASSERT_EQ(vp_is_active(), 1);
  }
};

// Calls gen_viewpathing directly instead of activate, so no node list is supplied. The request for
// FAST then leaves the layer inactive, and x.txt, which exists in base, is not found by its bare
// name.
TEST_F(ViewpathFiles, WithoutNodeVariablesEveryCallIsThePlainOne) {
  gen_viewpathing(kFast);
  EXPECT_EQ(vp_is_active(), 0);
  EXPECT_EQ(vp_get_nvpath(), nullptr);

  // Cleared first so that an error number left by an earlier call cannot pass for the expected
  // one.
  errno = 0;
  EXPECT_EQ(V_open("x.txt", O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(V_access("x.txt", 0), -1);
  EXPECT_EQ(V_unlink("x.txt"), -1);
  EXPECT_EQ(errno, ENOENT);

  dir_.write_file("top/here.txt", "top");
  const int fd = V_open("here.txt", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_fd(fd), "top");
  close_fd(fd);
  EXPECT_EQ(V_access("here.txt", 1), 0);  // execute is tested as read
  EXPECT_EQ(V_unlink("here.txt"), 0);
  EXPECT_FALSE(exists(top("here.txt")));
}

// A null name, mode or stream gives the failure value of the call's kind: -1 for descriptors and
// status results, null for streams. Two calls accept null: gen_fclose returns 0, and
// gen_set_stream_inherit has no result, so coming back from it is the whole check.
TEST_F(ViewpathFiles, NullArgumentsFailWithoutTouchingAnything) {
  activate(kFast);
  EXPECT_EQ(V_open(nullptr, O_RDONLY, 0), -1);
  EXPECT_EQ(V_fopen(nullptr, "rb"), nullptr);
  EXPECT_EQ(V_fopen("x.txt", nullptr), nullptr);
  EXPECT_EQ(V_freopen("x.txt", "rb", nullptr), nullptr);
  EXPECT_EQ(V_creat(nullptr, 0600), -1);
  EXPECT_EQ(V_access(nullptr, 0), -1);
  EXPECT_EQ(V_stat(nullptr, nullptr), -1);
  EXPECT_EQ(V_chdir(nullptr), -1);
  EXPECT_EQ(V_unlink(nullptr), -1);
  EXPECT_EQ(gen_raw_open(nullptr, O_RDONLY, 0), -1);
  EXPECT_EQ(gen_raw_fopen(nullptr, "rb"), nullptr);
  EXPECT_EQ(gen_raw_freopen("x.txt", "rb", nullptr), nullptr);
  EXPECT_EQ(gen_raw_access(nullptr, 0), -1);
  EXPECT_EQ(gen_raw_chdir(nullptr), -1);
  EXPECT_EQ(gen_raw_creat(nullptr, 0600), -1);
  EXPECT_EQ(gen_raw_unlink(nullptr), -1);
  // A real record is supplied so that the two failures below come from the null path and from
  // descriptor -1, not from the output argument.
  gen_stat_record status{};
  EXPECT_EQ(gen_stat_limit(nullptr, &status), -1);
  EXPECT_EQ(gen_fstat_limit(-1, &status), -1);
  EXPECT_EQ(gen_raw_not_supported(), -1);
  EXPECT_EQ(gen_fclose(nullptr), 0);
  gen_set_stream_inherit(nullptr, true);
}

// One way of opening x.txt while the lower node alone holds it. The copy flag is separate from the
// final text because an empty file in node 0 can arise in two ways: copied up and then truncated,
// or newly created without a copy.
struct OpenCase {
  const char* name;
  int mode;
  int flags;
  bool copies;           // the lower file is copied up first
  const char* top_text;  // node 0's file afterwards; null when there is none
};

// Reading uses the lower file where it is, while writing needs the file in node 0. The row that
// writes without a copy is FAST with O_TRUNC, where the old content would be thrown away in any
// case. It passes O_CREAT as well, since node 0 then has no file to truncate.
TEST_F(ViewpathFiles, OpenFlagsDecideBetweenLookupCopyUpAndPlainName) {
  const OpenCase cases[] = {
      {"read-only SLOW", kSlow, O_RDONLY, false, nullptr},
      {"read-only FAST", kFast, O_RDONLY, false, nullptr},
      {"write-only SLOW", kSlow, O_WRONLY, true, "lower"},
      {"write-only FAST keeps content, so it copies", kFast, O_WRONLY, true, "lower"},
      {"truncating write SLOW", kSlow, O_WRONLY | O_TRUNC, true, ""},
      {"truncating write FAST", kFast, O_WRONLY | O_TRUNC | O_CREAT, false, ""},
      {"read-write SLOW", kSlow, O_RDWR, true, "lower"},
      {"read-write FAST", kFast, O_RDWR, true, "lower"},
      {"append FAST", kFast, O_WRONLY | O_APPEND, true, "lower"},
  };
  set_env("TVK_VP_DEBUG", "1");
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    start_over(c.mode);
    // Starts after activation, so the messages about mode and nodes stay out of this capture.
    MessageSinkCapture capture;
    const int fd = V_open("x.txt", c.flags, 0666);
    ASSERT_GE(fd, 0);
    // Compared as a whole value because O_RDONLY is 0 on the usual platforms and has no bit that a
    // mask could find.
    if (c.flags == O_RDONLY) {
      EXPECT_EQ(read_fd(fd), "lower");
    }
    close_fd(fd);
    EXPECT_EQ(copy_messages(capture), c.copies ? 1 : 0);
    if (c.top_text == nullptr) {
      EXPECT_FALSE(exists(top("x.txt")));
    } else {
      EXPECT_EQ(read_file(top("x.txt")), c.top_text);
    }
  }
}

// The stream counterpart of OpenCase. Writable rows write a single "+", so the final text shows
// both whether the old content survived and where writing began: "lower+" for append, "+ower" for
// an update from offset 0, and "+" alone after truncation.
struct FopenCase {
  const char* name;
  int mode;
  const char* fopen_mode;
  bool copies;
  const char* top_text;  // after writing "+" to a writable stream
};

// Both "wb" rows end with the same text in node 0, so the number of copy messages is what tells
// SLOW from FAST.
TEST_F(ViewpathFiles, StreamModeDecidesTheLookupKind) {
  const FopenCase cases[] = {
      {"rb reads the lower file", kFast, "rb", false, nullptr},
      {"rt reads the lower file", kSlow, "rt", false, nullptr},
      {"wb SLOW copies first", kSlow, "wb", true, "+"},
      {"wb FAST does not copy", kFast, "wb", false, "+"},
      {"ab copies", kFast, "ab", true, "lower+"},
      {"r+ copies", kFast, "r+b", true, "+ower"},
  };
  set_env("TVK_VP_DEBUG", "1");
  for (const FopenCase& c : cases) {
    SCOPED_TRACE(c.name);
    start_over(c.mode);
    MessageSinkCapture capture;
    FILE* stream = V_fopen("x.txt", c.fopen_mode);
    ASSERT_NE(stream, nullptr);
    if (c.top_text == nullptr) {
      char text[16] = {};
      // Asks for 15 bytes and must get 5, the whole lower file. The zero-filled array keeps its
      // last byte as the terminator for the comparison below.
      EXPECT_EQ(std::fread(text, 1, sizeof text - 1, stream), 5u);
      EXPECT_STREQ(text, "lower");
    } else {
      EXPECT_EQ(std::fwrite("+", 1, 1, stream), 1u);
    }
    // Closing flushes the buffered "+", so the file in node 0 can be read back only after this.
    EXPECT_EQ(gen_fclose(stream), 0);
    EXPECT_EQ(copy_messages(capture), c.copies ? 1 : 0);
    if (c.top_text == nullptr) {
      EXPECT_FALSE(exists(top("x.txt")));
    } else {
      EXPECT_EQ(read_file(top("x.txt")), c.top_text);
    }
  }
}

// The first open reads the lower file, and reopening the same name for append has to copy it up.
// Node 0 then holds "lower" plus "!", and an append that stayed on the lower file would fail the
// teardown check.
TEST_F(ViewpathFiles, ReopenUsesTheSameLookup) {
  activate(kFast);
  FILE* stream = V_fopen("x.txt", "rb");
  ASSERT_NE(stream, nullptr);
  stream = V_freopen("x.txt", "ab", stream);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(std::fwrite("!", 1, 1, stream), 1u);
  EXPECT_EQ(gen_fclose(stream), 0);
  EXPECT_EQ(read_file(top("x.txt")), "lower!");
}

// A plain read of an unknown name fails, while O_CREAT makes the file in node 0 and leaves the
// lower node without it.
TEST_F(ViewpathFiles, FileInNoNodeFailsReadingAndIsCreatedOnlyInNodeZero) {
  activate(kFast);
  errno = 0;
  EXPECT_EQ(V_open("missing.txt", O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);

  struct CreateCase {
    const char* name;
    int flags;
  } cases[] = {
      {"exclusive create as a touch does it", O_RDONLY | O_CREAT | O_EXCL},
      {"write-only create", O_WRONLY | O_CREAT},
      {"read-write create", O_RDWR | O_CREAT},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = V_open("new.txt", c.flags, 0666);
    ASSERT_GE(fd, 0);
    close_fd(fd);
    EXPECT_TRUE(exists(top("new.txt")));
    EXPECT_FALSE(exists(base("new.txt")));
    // Each row has to create the file itself. If it stayed, the later rows would merely open the
    // existing one and prove nothing about creation.
    std::filesystem::remove(top("new.txt"));
  }
}

// A lower file counts as writable because opening it for writing makes a copy in node 0. Removal
// has no such substitute, so unlink refuses a name that a lower node alone holds with EPERM, and
// gives ENOENT when no node has it.
TEST_F(ViewpathFiles, LowerFileIsWritableButNeverRemoved) {
  activate(kFast);
  EXPECT_EQ(V_access("x.txt", 2), 0);
  EXPECT_EQ(V_access("x.txt", 4), 0);
  EXPECT_EQ(V_access("x.txt", 1), 0);
  // Mode 6 asks for read (4) and write (2) together.
  EXPECT_EQ(V_access_nowrite("x.txt", 6), 0);
  errno = 0;
  EXPECT_EQ(V_access("missing.txt", 2), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(V_access("missing.txt", 0), -1);
  EXPECT_EQ(errno, ENOENT);

  errno = 0;
  EXPECT_EQ(V_unlink("x.txt"), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(exists(base("x.txt")));

  errno = 0;
  EXPECT_EQ(V_unlink("missing.txt"), -1);
  EXPECT_EQ(errno, ENOENT);

  // Once node 0 has its own x.txt, the same unlink succeeds and removes that one. The lower file
  // remains, as teardown confirms.
  dir_.write_file("top/x.txt", "upper");
  EXPECT_EQ(V_unlink("x.txt"), 0);
  EXPECT_FALSE(exists(top("x.txt")));
}

// The two y.txt files are 2 and 4 bytes long, so the size shows which node answered. x.txt is in
// base alone and gives 5.
TEST_F(ViewpathFiles, StatSearchesTheNodesAndCaretNamesNodeZero) {
  dir_.write_file("top/y.txt", "tt");
  dir_.write_file("base/y.txt", "bbbb");
  activate(kFast);
  gen_stat_record status{};
  ASSERT_EQ(V_stat("x.txt", &status), 0);
  EXPECT_EQ(status.size, 5);
  ASSERT_EQ(V_stat("^/y.txt", &status), 0);
  EXPECT_EQ(status.size, 2);
  ASSERT_EQ(V_stat("^", &status), 0);
  // 0xF000 selects the file type bits of the mode, and 0x4000 among them means a directory.
  EXPECT_EQ(status.mode & 0xF000, 0x4000);
  errno = 0;
  EXPECT_EQ(V_stat("missing.txt", &status), -1);
  EXPECT_EQ(errno, ENOENT);
  // '^' is node 0 wherever the current directory is.
  std::filesystem::current_path(dir_.path());
  ASSERT_EQ(V_stat("^/y.txt", &status), 0);
  EXPECT_EQ(status.size, 2);
}

// Neither sub nor sub2 exists under top at the start, so copy-up and V_creat both have to make the
// directory there before they can place a file in it. A failed copy-up of an unknown name must
// leave no file behind.
TEST_F(ViewpathFiles, CopyUpOfBareNameAndOfAFileInALowerDirectory) {
  dir_.make_dir("base/sub");
  dir_.write_file("base/sub/y.txt", "deep");
  dir_.make_dir("base/sub2");
  activate(kSlow);

  EXPECT_EQ(vp_copy_up("x.txt"), 0);
  EXPECT_EQ(read_file(top("x.txt")), "lower");
  EXPECT_EQ(vp_copy_up("missing.txt"), -1);
  EXPECT_FALSE(exists(top("missing.txt")));

  const int fd = V_open("sub/y.txt", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  close_fd(fd);
  EXPECT_EQ(read_file(top("sub" + sep() + "y.txt")), "deep");
  EXPECT_EQ(read_file(base("sub" + sep() + "y.txt")), "deep");

  // creat makes a directory that only a lower node has.
  const int created = V_creat("sub2/z.txt", 0666);
  ASSERT_GE(created, 0);
  close_fd(created);
  EXPECT_TRUE(exists(top("sub2" + sep() + "z.txt")));
  EXPECT_FALSE(exists(base("sub2" + sep() + "z.txt")));
}

// A file in node 0 that is too big to report still ends the search. The call fails with ERANGE
// instead of falling through to base and giving the size of a different, 5-byte file.
TEST_F(ViewpathFiles, BigFileInNodeZeroHidesTheLowerCopy) {
  dir_.write_file("base/big.bin", "small");
  const std::string big = top("big.bin");
  {
    FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // One byte written at offset 4 GiB - 1 makes the file exactly 0x100000000 bytes long without
    // writing the range before it.
    ASSERT_EQ(gen_fseek64(f, 0x100000000LL - 1, 0), 0);
    ASSERT_EQ(std::fputc(0, f), 0);
    std::fclose(f);
  }
  activate(kFast);
  gen_stat_record status{};
  errno = 0;
  EXPECT_EQ(V_stat("big.bin", &status), -1);
  EXPECT_EQ(errno, ERANGE);
  std::filesystem::remove(big);
}

// The largest accepted size is 0xFFFFFFFF, the top of the unsigned 32-bit range. One byte more
// fails with ERANGE, and the path and descriptor forms must agree on this.
TEST_F(ViewpathTree, StatLimitIsFourGibibytes) {
  struct LimitCase {
    int64_t size;
    int result;
  } cases[] = {{0x100000000LL - 1, 0}, {0x100000000LL, -1}};
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = top("sparse.bin");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gen_fseek64(f, c.size - 1, 0), 0);
    ASSERT_EQ(std::fputc(0, f), 0);
    std::fclose(f);
    gen_stat_record status{};
    errno = 0;
    EXPECT_EQ(gen_stat_limit(path.c_str(), &status), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, ERANGE);
    }
    // Opening has no such limit: the raw open must succeed for both sizes, and just the status
    // query refuses the larger one.
    const int fd = gen_raw_open(path.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(gen_fstat_limit(fd, &status), c.result);
    close_fd(fd);
    std::filesystem::remove(path);
  }
}

// The caller asks for a mode and the environment can reduce it: TVK_VP_OFF turns FAST into off,
// TVK_VP_SLOW turns it into SLOW. A mode of 3 is reported as an error and leaves the layer off.
TEST_F(ViewpathTree, ModeSelectionFollowsTheEnvironment) {
  struct ModeCase {
    const char* name;
    const char* variable;  // set to "1" for the case, or null
    int mode;
    int active;
    std::vector<std::pair<int, std::string>> messages;
  } cases[] = {
      {"off wins", "TVK_VP_OFF", kFast, 0,
       {{5, "Disabling viewpathing mode \n\tbecause environment variable (TVK_VP_OFF) is set."},
        {5, "Viewpathing support is OFF."}}},
      {"slow wins over fast", "TVK_VP_SLOW", kFast, 1,
       {{5, "Disabling FAST viewpathing mode \n\tbecause environment variable (TVK_VP_SLOW) is set."},
        {5, "Viewpathing support is ON (SLOW)."}}},
      {"fast", nullptr, kFast, 1, {{5, "Viewpathing support is ON (FAST)."}}},
      {"illegal mode", nullptr, 3, 0,
       {{3, "Illegal viewpath option passed to gen_viewpathing"}, {5, "Viewpathing support is OFF."}}},
  };
  set_env("TVK_VP_DEBUG", "1");
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Set between reset and activate, because activation is when the mode is chosen.
    if (c.variable != nullptr) set_env(c.variable, "1");
    MessageSinkCapture capture;
    activate(c.mode);
    EXPECT_EQ(vp_is_active(), c.active);
    for (const auto& [code, text] : c.messages) EXPECT_TRUE(has_message(capture, code, text)) << text;
    if (c.active != 0) {
      EXPECT_TRUE(has_message(capture, 5, "Adding viewpath node 1: " + top_));
      EXPECT_TRUE(has_message(capture, 5, "Adding viewpath node 2: " + base_));
    }
    // Left in place, TVK_VP_OFF from the first row would switch the layer off in the rows after
    // it.
    if (c.variable != nullptr) set_env(c.variable, nullptr);
  }
  // An empty value counts as unset.
  set_env("TVK_VP_DEBUG", nullptr);
  reset();
  set_env("TVK_VP_OFF", "");
  activate(kFast);
  EXPECT_EQ(vp_is_active(), 1);
}

TEST_F(ViewpathTree, NodeListIsReadOncePerProcess) {
  activate(kFast);
  EXPECT_EQ(vp_is_active(), 1);
  gen_viewpathing(kSlow);  // changes only the speed
  EXPECT_EQ(vp_is_active(), 1);
  gen_viewpathing(0);
  EXPECT_EQ(vp_is_active(), 0);
  // Switching off lasts: a new request for FAST does not bring the nodes back, although the
  // environment has not changed since the first call.
  gen_viewpathing(kFast);
  EXPECT_EQ(vp_is_active(), 0);
}

// Offers 130 entries and expects 128 to be added, the last being n128. The two surplus entries at
// the end are dropped and the first ones keep their order.
TEST_F(ViewpathTree, AtMostOneHundredTwentyEightNodes) {
  std::string list;
  for (int i = 1; i <= 130; ++i) list += (i > 1 ? ";" : "") + top("n" + std::to_string(i));
  set_env("TVK_VP_DEBUG", "1");
  MessageSinkCapture capture;
  activate(kFast, list);
  int added = 0;
  for (const CapturedMessage& m : capture.messages()) {
    if (m.text.rfind("Adding viewpath node ", 0) == 0) ++added;
  }
  EXPECT_EQ(added, 128);
  EXPECT_TRUE(has_message(capture, 5, "Adding viewpath node 128: " + top("n128")));
}

// The list reads "top;;base;". If the empty middle entry ended the list, base would be lost and
// the lower file would not be found.
TEST_F(ViewpathTree, EmptyEntriesNameNoNode) {
  dir_.write_file("base/x.txt", "lower");
  activate(kFast, top_ + ";;" + base_ + ";");
  const int fd = V_open("x.txt", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_fd(fd), "lower");
  close_fd(fd);
}

// Node 0 is given as sub/../top, the same directory as top in different words. That spelling is
// kept as an alternate root, so an absolute name that uses it is recognised and leads to the lower
// file. With TVK_VP_XSW set it is ignored, and the same name fails because top itself has no
// x.txt.
TEST_F(ViewpathTree, AlternateRootIsAnotherSpellingOfNodeZero) {
  // The spelled path passes through sub before ".." leads back, so the directory has to exist.
  dir_.make_dir("sub");
  dir_.write_file("base/x.txt", "lower");
  const std::string spelled = dir_.join("sub") + sep() + ".." + sep() + "top";
  const std::string name = spelled + sep() + "x.txt";
  set_env("TVK_VP_DEBUG", "1");
  {
    MessageSinkCapture capture;
    activate(kFast, spelled + ";" + base_);
    EXPECT_TRUE(has_message(capture, 5, "Using alternate root: " + spelled));
    EXPECT_TRUE(has_message(capture, 5, "Adding viewpath node 1: " + top_));
    const int fd = V_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_fd(fd), "lower");
    close_fd(fd);
  }
  reset();
  set_env("TVK_VP_XSW", "1");
  {
    MessageSinkCapture capture;
    activate(kFast, spelled + ";" + base_);
    EXPECT_TRUE(has_message(capture, 5, "Ignoring alternate root: " + spelled));
    errno = 0;
    EXPECT_EQ(V_open(name.c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

TEST_F(ViewpathTree, NodeZeroEndingInASeparatorMatches) {
  // A root directory is the node that keeps its separator.
  const std::string root = top_.substr(0, top_[0] == '/' ? 1 : 3);
  activate(kFast, root + ";" + base_);
  const std::string name = top("x.txt");
  EXPECT_EQ(test_support::take_text(vp_relative_to_root(name.c_str())), name.substr(root.size()));
  EXPECT_EQ(test_support::take_text(vp_relative_to_root(root.c_str())), ".");
}

// Six components of 200 letters push the node path past 1100 characters. A copy cut at 1023 would
// map names to the wrong place, and would also accept a name that matches just that first part.
TEST_F(ViewpathTree, LongNodePathsAreKeptWhole) {
  std::string deep = top_;
  for (int i = 0; i < 6; ++i) deep += sep() + std::string(200, static_cast<char>('a' + i));
  ASSERT_GT(deep.size(), 1100u);
  activate(kFast, deep + ";" + base_);
  ASSERT_EQ(vp_is_active(), 1);
  const std::string inside = deep + sep() + "x.txt";
  EXPECT_EQ(test_support::take_text(vp_relative_to_root(inside.c_str())), "x.txt");
  EXPECT_EQ(test_support::take_text(vp_map_to_first_node(base("x.txt").c_str())), inside);
  // A name that shares only the first 1023 characters is not inside.
  const std::string beside = deep.substr(0, 1023) + sep() + "x.txt";
  EXPECT_EQ(test_support::take_text(vp_relative_to_root(beside.c_str())), "(null)");
}

// A match must end at a component boundary: the top path with "q" stuck to it is outside, while a
// doubled separator before "q" is fine. The parent directory and the sibling base are outside as
// well, shown as "(null)", and node 0 itself gives ".".
TEST_F(ViewpathTree, RelativePartUnderNodeZero) {
  activate(kFast);
  struct RelCase {
    std::string name;
    const char* expected;
  } cases[] = {
      {"x.txt", "x.txt"},
      {"a/../b/./c.txt", "b/c.txt"},
      {".", "."},
      {top_, "."},
      {top_ + sep() + sep() + "q", "q"},
      {top_ + "q", "(null)"},
      {dir_.path(), "(null)"},
      {base("x.txt"), "(null)"},
  };
  for (const RelCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = test_support::take_text(vp_relative_to_root(c.name.c_str()));
    // Results may carry the platform's own separator, so they are brought to '/' to fit one table.
    for (char& ch : got) {
      if (ch == '\\') ch = '/';
    }
    EXPECT_EQ(got, c.expected);
  }
  // Case and separator kind do not matter.
  std::string folded = top("x.txt");
  // Changes the case and swaps the two separators; the else keeps a character from being swapped
  // back at once. The cast is needed because toupper is undefined for negative values. Node 0 must
  // still be recognised, and the part returned keeps the spelling it was given, hence X.TXT.
  for (char& ch : folded) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (ch == '/') ch = '\\';
    else if (ch == '\\') ch = '/';
  }
  EXPECT_EQ(test_support::take_text(vp_relative_to_root(folded.c_str())), "X.TXT");
}

// Uses NVSRPATH in place of the node list that activate supplies. top is the first of the pair and
// base the second, so a name missing in top is looked up in base.
TEST_F(ViewpathTree, PairsModeMapsFromTheFirstNodeOfEachPair) {
  dir_.write_file("base/x.txt", "lower");
  test_support::set_env("NVSRPATH", (top_ + ";" + base_).c_str());
  gen_viewpathing(kFast);
  ASSERT_EQ(vp_is_active(), 1);
  const int fd = V_open("x.txt", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_fd(fd), "lower");
  close_fd(fd);
  // '^' names are not expanded in pairs mode: "^" is an ordinary name there.
  EXPECT_EQ(test_support::take_text(vp_resolve("^/x.txt", 0)), top("^" + sep() + "x.txt"));
}

// Mapping to the first node works on the text: top's q.txt is not created here, yet it maps to
// itself, while base with "x" stuck to it lies in no node. Searching the next node needs a file
// that exists there, so missing.txt finds nothing, and neither does a name in base, the last node.
TEST_F(ViewpathTree, MappingBetweenNodes) {
  dir_.write_file("base/x.txt", "lower");
  activate(kFast);
  EXPECT_EQ(test_support::take_text(vp_map_to_first_node(base("x.txt").c_str())), top("x.txt"));
  EXPECT_EQ(test_support::take_text(vp_map_to_first_node(top("q.txt").c_str())), top("q.txt"));
  EXPECT_EQ(test_support::take_text(vp_map_to_first_node(dir_.join("other").c_str())), "(null)");
  EXPECT_EQ(test_support::take_text(vp_map_to_first_node((base_ + "x").c_str())), "(null)");
  EXPECT_EQ(test_support::take_text(vp_find_in_next_node(top("x.txt").c_str())), base("x.txt"));
  EXPECT_EQ(test_support::take_text(vp_find_in_next_node(top("missing.txt").c_str())), "(null)");
  EXPECT_EQ(test_support::take_text(vp_find_in_next_node(base("x.txt").c_str())), "(null)");
}

// Doubled and trailing separators and "." disappear, and ".." cancels the named component before
// it: in "a//b/./c/../d/" it takes away c and leaves "a/b/d". A ".." with nothing to cancel stays,
// even after the root, and a path left empty becomes ".".
TEST(ViewpathCompath, CanonicalForms) {
  struct CompathCase {
    const char* in;
    const char* out;
  } cases[] = {
      {"a//b/./c/../d/", "a/b/d"}, {"./a", "a"},     {"a/..", "."},       {"../a", "../a"},
      {"/..", "/.."},              {"a/../../b", "../b"}, {"", "."},     {"/", "/"},
      {"//", "/"},                 {"/a/b/", "/a/b"}, {".", "."},         {"a/./", "a"},
  };
  for (const CompathCase& c : cases) {
    SCOPED_TRACE(c.in);
    // The path is rewritten in place, so each row needs a writable copy. The empty input grows to
    // ".", which takes two bytes with the terminator.
    char buffer[64];
    std::strcpy(buffer, c.in);
    EXPECT_EQ(V_compath(buffer), buffer);
    EXPECT_STREQ(buffer, c.out);
  }
  EXPECT_EQ(V_compath(nullptr), nullptr);
}

// This form takes absolute paths and returns a status, not the buffer. Here "/.." becomes "/",
// where V_compath keeps it. In "/a/../b/../c" the first ".." is folded and the later one stays,
// while the adjacent pair in "/a/b/../../c" is folded whole.
TEST(ViewpathCompath, ChangeDirectoryForm) {
  struct CompathCase {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b", "/a/b"},
      {"/a/../b/../c", "/b/../c"},
      {"//a//b//", "/a/b"},
      {"/", "/"},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/a/b/../../c", "/c"},
  };
  for (const CompathCase& c : cases) {
    SCOPED_TRACE(c.in);
    char buffer[64];
    std::strcpy(buffer, c.in);
    EXPECT_EQ(V2_compath(buffer), 0);
    EXPECT_STREQ(buffer, c.out);
  }
  // A relative path is an error for the caller, not the end of the process.
  ExitTrap trap;
  char relative[] = "a/b";
  errno = 0;
  EXPECT_EQ(V2_compath(relative), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(relative, "a/b");
  EXPECT_EQ(trap.calls(), 0);
}

// With 130 components both forms give up, leave the path untouched and report one error under
// their own name. V2_compath still returns 0, so its result alone does not tell the caller that
// nothing was simplified.
TEST(ViewpathCompath, TooManyComponentsKeepThePathWhole) {
  std::string path;
  for (int i = 0; i < 130; ++i) path += "/c";
  for (int form = 1; form <= 2; ++form) {
    SCOPED_TRACE(form);
    MessageSinkCapture capture;
    std::vector<char> buffer(path.begin(), path.end());
    // The range copied from the string leaves out its terminator, which both functions need.
    buffer.push_back('\0');
    if (form == 1) {
      V_compath(buffer.data());
    } else {
      EXPECT_EQ(V2_compath(buffer.data()), 0);
    }
    EXPECT_EQ(std::string(buffer.data()), path);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].code, 3);
    EXPECT_EQ(capture.messages()[0].text,
              std::string(form == 1 ? "[V_compath]" : "[V2_compath]") +
                  ": too many directory components for \"" + path + "\"");
  }
}

TEST(ViewpathSmall, NodeListQueryIsNotImplemented) {
  MessageSinkCapture capture;
  // Starts at 7 so that the 0 checked below must have been written by the call. The last call
  // passes no count at all and must cope with that.
  int32_t count = 7;
  EXPECT_EQ(gen_getviewpathnodes(&count, nullptr), nullptr);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].code, 3);
  EXPECT_EQ(capture.messages()[0].text, "[gen_getviewpathnodes]: not implemented");
  EXPECT_EQ(gen_getviewpathnodes(nullptr, nullptr), nullptr);
}

}  // namespace
