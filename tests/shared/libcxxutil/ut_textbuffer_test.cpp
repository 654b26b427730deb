/*
 * Checks a growable, NUL-terminated text block with a read cursor. text() and length() describe
 * the unread part behind the cursor, while capacity() counts the whole block, so positions and
 * results in these tests are relative to the cursor. Most tests run a table of cases, compare the
 * unread bytes and, where it applies, check that the rest of the block is NUL. detach hands the
 * block to the caller, who must free it with gen_free_hook, and leaves an object that may only be
 * destroyed.
 */
#include "shared/libcxxutil/ut_textbuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_string.h"
#include "support/exit_trap.h"
#include "support/message_capture.h"

namespace {

// The unread text as bytes (embedded NULs included).
std::string Unread(const UTTextBuffer& buffer) {
  return std::string(buffer.text(), buffer.length());
}

// Every byte after the text up to the end of the block must be NUL. Only
// valid while the cursor is at the start of the block.
::testing::AssertionResult TailIsClear(const UTTextBuffer& buffer) {
  // The index counts from text() but the limit is the size of the whole block, so with the cursor
  // at 3 the loop would read three bytes past the end.
  for (int32_t i = buffer.length(); i < buffer.capacity(); ++i) {
    if (buffer.text()[i] != '\0') {
      return ::testing::AssertionFailure() << "byte " << i << " is not NUL";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(UTTextBuffer, GrowsByDoublingPlusWhatIsShort) {
  UTTextBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 8);
  std::string expected;
  for (int n = 1; n <= 40; ++n) {
    buffer.appendChar(static_cast<char>('a' + n % 26));
    expected += static_cast<char>('a' + n % 26);
    // After seven characters only the terminator's byte is left: the eighth grows.
    int32_t capacity = n <= 7 ? 8 : n <= 16 ? 17 : n <= 34 ? 35 : 71;
    SCOPED_TRACE(n);
    ASSERT_EQ(buffer.capacity(), capacity);
    ASSERT_EQ(Unread(buffer), expected);
    ASSERT_TRUE(TailIsClear(buffer));
  }

  struct Case {
    int32_t reserve;
    int32_t capacity;
  };
  // An empty block of 8 has room for 7. Reserving 8 is short by 1 and gives 2 * 8 + 1 = 17;
  // reserving 20 is short by 13 and gives 29. A negative request changes nothing.
  for (const Case& c : {Case{-5, 8}, Case{7, 8}, Case{8, 17}, Case{20, 29}}) {
    SCOPED_TRACE(c.reserve);
    UTTextBuffer reserved;
    reserved.reserve(c.reserve);
    EXPECT_EQ(reserved.capacity(), c.capacity);
    EXPECT_TRUE(TailIsClear(reserved));
  }

  // A text appended in one go asks for its own length: 2 * 8 + 10.
  UTTextBuffer bulk;
  bulk.appendChars("0123456789", 10);
  EXPECT_EQ(bulk.capacity(), 26);
  EXPECT_EQ(Unread(bulk), "0123456789");
}

TEST(UTTextBuffer, ConstructorsMakeExactFitCopies) {
  struct Case {
    const char* name;
    // Returns a new object that the loop below deletes.
    std::function<UTTextBuffer*()> make;
    std::string text;
    int32_t capacity;
  };
  // A text gets its length plus one byte for the terminator. A counted text ends at the first NUL,
  // so the five bytes of "ab\0cd" give "ab" and a capacity of 3. Null texts and counts or
  // capacities of zero or less still give a one-byte block, so text() has a terminator to point
  // at.
  const Case cases[] = {
      {"capacity 0", [] { return new UTTextBuffer(0); }, "", 1},
      {"capacity -3", [] { return new UTTextBuffer(-3); }, "", 1},
      {"capacity 20", [] { return new UTTextBuffer(20); }, "", 20},
      {"text", [] { return new UTTextBuffer("abc"); }, "abc", 4},
      {"null text", [] { return new UTTextBuffer(static_cast<const char*>(nullptr)); }, "", 1},
      {"counted", [] { return new UTTextBuffer("abcdef", 3); }, "abc", 4},
      {"counted, NUL inside", [] { return new UTTextBuffer("ab\0cd", 5); }, "ab", 3},
      {"counted, null", [] { return new UTTextBuffer(nullptr, 4); }, "", 1},
      {"counted, negative", [] { return new UTTextBuffer("abc", -1); }, "", 1},
      {"string", [] { return new UTTextBuffer(UTString("hello")); }, "hello", 6},
      {"null string", [] { return new UTTextBuffer(UTString()); }, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UTTextBuffer* buffer = c.make();
    EXPECT_EQ(Unread(*buffer), c.text);
    EXPECT_EQ(buffer->capacity(), c.capacity);
    EXPECT_TRUE(TailIsClear(*buffer));
    delete buffer;
  }
}

TEST(UTTextBuffer, AppendingCharactersNulsAndCountedTexts) {
  UTTextBuffer buffer;
  // A NUL given to appendChar is ignored; appendNul is the way to store one.
  buffer.appendChar('\0');
  EXPECT_EQ(buffer.length(), 0);
  buffer.appendCString("ab");
  buffer.appendNul();  // part of the text, and the end for text functions
  EXPECT_EQ(buffer.length(), 3);
  EXPECT_EQ(std::strlen(buffer.text()), 2u);
  buffer.appendChars("cd\0ef", 5);  // stops at the NUL among the five
  // The explicit length keeps the embedded NUL in the expected value; built from the bare literal
  // the string would end after "ab".
  EXPECT_EQ(Unread(buffer), std::string("ab\0cd", 5));
  // This call and the next three add nothing: zero count, negative count, and null with either
  // function.
  buffer.appendChars("zz", 0);
  buffer.appendChars("zz", -4);
  buffer.appendChars(nullptr, 3);
  buffer.appendCString(nullptr);
  buffer.append(UTString("xy"));
  EXPECT_EQ(Unread(buffer), std::string("ab\0cdxy", 7));
  EXPECT_TRUE(TailIsClear(buffer));
}

// Appending the buffer's own text must survive the block moving when it grows.
TEST(UTTextBuffer, AppendingItsOwnTextWhileGrowing) {
  UTTextBuffer plain;
  plain.appendCString("abcdefg");
  // Seven characters fill the block of 8, so this append must grow it while its source still
  // points into the old block.
  plain.appendChars(plain.text(), plain.length());
  EXPECT_EQ(Unread(plain), "abcdefgabcdefg");

  UTTextBuffer quoted;
  quoted.appendCString("ab\"cd");
  // The first character appended lands on the NUL that ended the source, so the end of the source
  // has to be settled beforehand, or reading would run on into the new output.
  quoted.appendQuotedCString(quoted.text());  // grows after its third character
  EXPECT_EQ(Unread(quoted), "ab\"cd\"ab\\\"cd\"");

  UTTextBuffer maybe;
  maybe.appendCString("x y");
  // The three characters plus five for the quoted copy make eight, one more than the first block
  // can hold.
  maybe.appendMaybeQuotedChars(maybe.text(), maybe.length());
  EXPECT_EQ(Unread(maybe), "x y\"x y\"");
  EXPECT_TRUE(TailIsClear(maybe));
}

TEST(UTTextBuffer, QuotedAppends) {
  struct Case {
    const char* name;
    std::function<void(UTTextBuffer&)> append;
    std::string expected;
  };
  // The count limits source characters, not output: five characters with a quote and a backslash
  // come out as nine. Null adds nothing at all, whereas a count of 0 adds an empty pair of quotes.
  // The "maybe" forms quote for a blank or either kind of quote mark, but look no further than the
  // count, and a single quote is not escaped.
  const Case cases[] = {
      {"quoted escapes quote and backslash",
       [](UTTextBuffer& b) { b.appendQuotedChars("a\"b\\c", 5); }, "\"a\\\"b\\\\c\""},
      {"quoted n = 0", [](UTTextBuffer& b) { b.appendQuotedChars("abc", 0); }, "\"\""},
      {"quoted at most n", [](UTTextBuffer& b) { b.appendQuotedChars("abc", 2); }, "\"ab\""},
      {"quoted stops at NUL", [](UTTextBuffer& b) { b.appendQuotedChars("a\0b", 3); }, "\"a\""},
      {"quoted null", [](UTTextBuffer& b) { b.appendQuotedCString(nullptr); }, ""},
      {"quoted text", [](UTTextBuffer& b) { b.appendQuotedCString("x\\"); }, "\"x\\\\\""},
      {"maybe: plain", [](UTTextBuffer& b) { b.appendMaybeQuotedCString("plain"); }, "plain"},
      {"maybe: space", [](UTTextBuffer& b) { b.appendMaybeQuotedCString("a b"); }, "\"a b\""},
      {"maybe: single quote", [](UTTextBuffer& b) { b.appendMaybeQuotedCString("it's"); },
       "\"it's\""},
      {"maybe: double quote", [](UTTextBuffer& b) { b.appendMaybeQuotedCString("1\"2"); },
       "\"1\\\"2\""},
      {"maybe: space beyond n", [](UTTextBuffer& b) { b.appendMaybeQuotedChars("ab c", 2); }, "ab"},
      {"maybe: null", [](UTTextBuffer& b) { b.appendMaybeQuotedChars(nullptr, 3); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UTTextBuffer buffer;
    c.append(buffer);
    EXPECT_EQ(Unread(buffer), c.expected);
  }
}

TEST(UTTextBuffer, ReadCursorAndTrimming) {
  UTTextBuffer buffer("  \tabc \t ");
  buffer.skipBlanks();
  EXPECT_EQ(buffer.peek(), 'a');
  buffer.trimTrailingBlanks();
  EXPECT_EQ(Unread(buffer), "abc");
  EXPECT_EQ(buffer.lastChar(), 'c');
  buffer.dropLastChar();
  EXPECT_EQ(Unread(buffer), "ab");
  buffer.skip(-2);  // a negative count never moves the cursor back
  EXPECT_EQ(Unread(buffer), "ab");
  buffer.advance();
  EXPECT_EQ(buffer.peek(), 'b');
  buffer.skip(10);  // stops at the end
  EXPECT_EQ(buffer.length(), 0);
  EXPECT_EQ(buffer.peek(), '\0');
  // The characters already read are still in front of the cursor, but lastChar looks at unread
  // text alone and reports NUL.
  EXPECT_EQ(buffer.lastChar(), '\0');
  buffer.advance();
  // With nothing unread, dropping and trimming must not reach back into the part already read.
  buffer.dropLastChar();
  buffer.trimTrailingBlanks();
  EXPECT_EQ(buffer.length(), 0);
  buffer.appendChar('z');  // appending goes on at the end
  EXPECT_EQ(Unread(buffer), "z");

  UTTextBuffer empty;
  EXPECT_EQ(empty.lastChar(), '\0');

  buffer.clear();
  EXPECT_EQ(buffer.length(), 0);
  // TailIsClear may be used again here because clear puts the cursor back at the start of the
  // block.
  EXPECT_TRUE(TailIsClear(buffer));
}

// After skip(3) on abcdef the copies and the detached block start at d.
TEST(UTTextBuffer, CopiesAndDetachStartAtTheCursor) {
  UTTextBuffer buffer("abcdef");
  buffer.skip(3);
  UTTextBuffer copy(buffer);
  EXPECT_EQ(Unread(copy), "def");
  // Room for the three unread characters and the terminator; the skipped part is not carried over.
  EXPECT_EQ(copy.capacity(), 4);
  UTTextBuffer part = buffer.substr(0, 3);
  EXPECT_EQ(Unread(part), "def");
  // The result is passed to gen_free_hook, so the unread text has to sit at the front of the
  // block; a pointer to its middle could not be freed.
  char* block = buffer.detach(false);
  EXPECT_STREQ(block, "def");
  EXPECT_TRUE(buffer.isDetached());
  gen_free_hook(block);

  // Without a cursor to move, the block is handed over as it is.
  UTTextBuffer* owned = new UTTextBuffer("text");
  // Fetched before detach(true), since the buffer object cannot be asked afterwards.
  const char* storage = owned->text();
  char* whole = owned->detach(true);  // deletes the buffer object too
  EXPECT_EQ(whole, storage);
  EXPECT_STREQ(whole, "text");
  gen_free_hook(whole);
}

TEST(UTTextBuffer, EraseWithinTheUnreadText) {
  struct Case {
    int32_t pos;
    int32_t count;
    std::string expected;
  };
  // Positions count from the cursor, so 0 is the "a" of "xyabc". A count of -1 means up to the
  // end, other negative counts erase nothing, and a count that is too large is cut off: (1, 5)
  // leaves "a". A position outside the text changes nothing.
  const Case cases[] = {
      {1, -1, "a"},  {0, 1, "bc"},   {1, 1, "ac"},  {1, 5, "a"},    {0, 3, ""},
      {3, 1, "abc"}, {-1, 1, "abc"}, {0, 0, "abc"}, {0, -2, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "erase(" << c.pos << ", " << c.count << ")");
    UTTextBuffer buffer("xyabc");
    buffer.skip(2);
    buffer.erase(c.pos, c.count);
    EXPECT_EQ(Unread(buffer), c.expected);
    // Three characters were unread, so the bytes from the new length up to 3 are those the erase
    // gave up.
    for (size_t i = c.expected.size(); i < 3; ++i) {
      EXPECT_EQ(buffer.text()[i], '\0') << "freed byte " << i;
    }
  }
}

TEST(UTTextBuffer, SubstrCopiesAndSearches) {
  UTTextBuffer buffer("xyzabcdef");
  buffer.skip(3);
  struct Case {
    int32_t pos;
    int32_t count;
    std::string expected;
    int32_t capacity;
  };
  // A non-empty part fits exactly, length plus one: (4, 10) is cut to "ef" with capacity 3. An
  // empty result has the default capacity of 8 instead. Again -1 means up to the end, while -3
  // yields nothing.
  const Case cases[] = {
      {0, -1, "abcdef", 7}, {0, 6, "abcdef", 7}, {2, 2, "cd", 3},
      {2, -1, "cdef", 5},   {4, 10, "ef", 3},    {6, 1, "", 8},
      {-1, 2, "", 8},       {1, 0, "", 8},       {1, -3, "", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "substr(" << c.pos << ", " << c.count << ")");
    UTTextBuffer part = buffer.substr(c.pos, c.count);
    EXPECT_EQ(Unread(part), c.expected);
    EXPECT_EQ(part.capacity(), c.capacity);
  }

  char out[16];
  // The filler shows whether copyOut writes past the characters it reports.
  std::memset(out, '#', sizeof out);
  // The count comes before the position here, the reverse of substr: up to the end from position 2
  // gives the four characters "cdef".
  EXPECT_EQ(buffer.copyOut(out, -1, 2), 4);
  EXPECT_EQ(std::string(out, 5), "cdef#");  // no terminator
  EXPECT_EQ(buffer.copyOut(out, 2, 0), 2);
  EXPECT_EQ(std::string(out, 2), "ab");
  EXPECT_EQ(buffer.copyOut(out, -1, 6), 0);
  EXPECT_EQ(buffer.copyOut(out, -1, 7), 0);  // beyond the text: nothing read
  EXPECT_EQ(buffer.copyOut(out, -1, -1), 0);

  // The result is relative to the cursor as well: "c" is at byte 5 of the block but 2 places
  // behind the cursor.
  EXPECT_EQ(buffer.find('c', 0), 2);
  EXPECT_EQ(buffer.find('f', 5), 5);
  EXPECT_EQ(buffer.find('a', 1), -1);
  EXPECT_EQ(buffer.find('x', 0), -1);  // before the cursor
  EXPECT_EQ(buffer.find('a', -1), -1);
  EXPECT_EQ(buffer.find('a', 6), -1);
  EXPECT_EQ(buffer.findString("cd"), 2);
  EXPECT_EQ(buffer.findString("def"), 3);
  EXPECT_EQ(buffer.findString("defg"), -1);
  EXPECT_EQ(buffer.findString("yz"), -1);
  // An empty search text matches at once, at position 0.
  EXPECT_EQ(buffer.findString(""), 0);
}

TEST(UTTextBuffer, AssignFromItselfAndFromItsOwnText) {
  UTTextBuffer buffer("abcdef");
  buffer.skip(2);
  // Source and target are one object, so the unread text must be copied before the old block is
  // given up. The result is a fresh exact fit of 4 + 1 with the cursor at its start.
  buffer.assign(buffer);
  EXPECT_EQ(Unread(buffer), "cdef");
  EXPECT_EQ(buffer.capacity(), 5);

  // The argument points into the block that this assignment replaces, so it has to be read before
  // that block is released.
  buffer.assignCString(buffer.text() + 1);
  EXPECT_EQ(Unread(buffer), "def");
  EXPECT_EQ(buffer.capacity(), 4);
  buffer.assignCString(nullptr);
  EXPECT_EQ(buffer.length(), 0);
  EXPECT_EQ(buffer.capacity(), 1);

  UTTextBuffer other("12345");
  other.skip(1);
  buffer.assign(other);
  EXPECT_EQ(Unread(buffer), "2345");
  EXPECT_EQ(buffer.capacity(), 5);
}

// After detach only destruction is legal: every other use is an assertion
// failure, and none of them touches the block that was given away.
TEST(UTTextBuffer, UseAfterDetachIsAnAssertionFailure) {
  struct Case {
    const char* name;
    std::function<void(UTTextBuffer&)> use;
  };
  const Case cases[] = {
      {"appendChar", [](UTTextBuffer& b) { b.appendChar('x'); }},
      {"appendCString", [](UTTextBuffer& b) { b.appendCString("x"); }},
      {"text", [](UTTextBuffer& b) { (void)b.text(); }},
      {"length", [](UTTextBuffer& b) { (void)b.length(); }},
      {"peek", [](UTTextBuffer& b) { (void)b.peek(); }},
      {"skip", [](UTTextBuffer& b) { b.skip(1); }},
      {"clear", [](UTTextBuffer& b) { b.clear(); }},
      {"reserve", [](UTTextBuffer& b) { b.reserve(10); }},
      {"assignCString", [](UTTextBuffer& b) { b.assignCString("x"); }},
      {"substr", [](UTTextBuffer& b) { (void)b.substr(0, 1); }},
      {"copy", [](UTTextBuffer& b) { UTTextBuffer copy(b); }},
      {"detach again", [](UTTextBuffer& b) { (void)b.detach(false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new buffer for each case, because a detached one cannot be used again.
    UTTextBuffer buffer("abc");
    char* block = buffer.detach(false);
    {
      // The inner scope ends the capture and the trap before the block is checked and freed.
      MessageSinkCapture messages;
      ExitTrap trap;
      // The failed assertion ends in an exit with status 1, which the trap turns into an exception
      // so that the loop can go on to the next case.
      EXPECT_THROW(c.use(buffer), ExitTrapped);
      EXPECT_EQ(trap.last().status, 1);
      // Must stop here when nothing was reported, since the next check reads the first message.
      ASSERT_FALSE(messages.messages().empty());
      // Looks for the text of the failed condition, to tell the check for a detached block from
      // some other failure. Rewording that condition means changing this string too.
      EXPECT_NE(messages.messages()[0].text.find("storage != nullptr"), std::string::npos)
          << messages.messages()[0].text;
    }
    EXPECT_STREQ(block, "abc");
    gen_free_hook(block);
  }
}
