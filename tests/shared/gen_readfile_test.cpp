/*
 * Feeds exact byte sequences to the line, word, archive-kind and whole-file readers and checks
 * what comes back, including how buffers grow and what is left in the outputs on failure. The line
 * and word readers work on a buffer and size owned by the caller and carried from call to call, so
 * a returned line has to be copied before the next read. The whole-file readers use real files in
 * a temporary directory. Functions that end the program are run with the exit trapped and the
 * messages captured, so a test can look at both.
 */
#include "shared/gen_readfile.h"

#include <gtest/gtest.h>

#include "support/lib_blocks.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "shared/indgen_alloc.h"
#include "support/exit_trap.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"

namespace {

// An anonymous binary stream holding the given bytes, positioned at its start.
class ByteStream {
 public:
  // tmpfile opens in binary update mode, so CR and LF reach the reader unchanged. The rewind is
  // also needed to switch the stream from writing to reading. If no stream could be made, get()
  // returns null.
  explicit ByteStream(const std::string& bytes) : stream_(std::tmpfile()) {
    if (stream_ == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), stream_);
    std::rewind(stream_);
  }
  ~ByteStream() {
    if (stream_ != nullptr) std::fclose(stream_);
  }
  // The destructor closes the stream, so a copy would close it a second time.
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  FILE* get() const { return stream_; }

 private:
  FILE* stream_;
};

// The caller's buffer pair, released at the end.
struct LineBuffer {
  // A null block with size 0 is the starting state; the reader allocates on its first line and
  // updates both fields whenever it grows the block.
  char* data = nullptr;
  int32_t size = 0;
  // The block is released through the library's hook, so a test that supplies its own block has to
  // get it from the matching allocator. The hook is called even when nothing was ever allocated.
  ~LineBuffer() { gen_free_hook(data); }
};

using Lines = std::vector<std::string>;

// Each line is copied into a string before the next call, which reuses the same buffer. The loop
// stops at null and not at an empty line, because blank lines are real results.
Lines read_all_lines(FILE* stream, LineBuffer& buffer) {
  Lines lines;
  while (const char* line = gen_read_line(stream, &buffer.data, &buffer.size)) lines.emplace_back(line);
  return lines;
}

struct LineCase {
  const char* name;
  std::string bytes;
  Lines lines;
};

TEST(ReadLine, EveryKindOfLineEndEndsOneLine) {
  // CR LF counts as one end, but LF CR as two, so "a\n\rb" has an empty line in the middle. In
  // "\r\r\n" the first CR ends one line and the CR LF pair ends the next. An end at the very end
  // of the input does not start another line: "x\r" gives just "x".
  const LineCase cases[] = {
      {"CR LF, CR, end", std::string("a\r\nb\rc"), {"a", "b", "c"}},
      {"a lone line feed", "\n", {""}},
      {"CR at the end", "x\r", {"x"}},
      {"LF LF", "x\n\n", {"x", ""}},
      {"CR then CR LF", "\r\r\n", {"", ""}},
      {"LF CR is two ends", "a\n\rb", {"a", "", "b"}},
      {"no line end", "abc", {"abc"}},
      {"empty stream", "", {}},
      {"NUL-free mixed", "one\r\ntwo\nthree\r\r\nfour", {"one", "two", "three", "", "four"}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteStream stream(c.bytes);
    ASSERT_NE(stream.get(), nullptr);
    LineBuffer buffer;
    EXPECT_EQ(read_all_lines(stream.get(), buffer), c.lines);
    // Past the end it keeps answering null.
    EXPECT_EQ(gen_read_line(stream.get(), &buffer.data, &buffer.size), nullptr);
  }
}

TEST(ReadLine, BufferGrowsTo248ThenTwiceItsSizePlusEight) {
  struct GrowthCase {
    int32_t length;
    int32_t size_after;
  };
  // The terminator needs a byte too. 247 characters fill 248 bytes, while 248 need 249 and force
  // growth to 2 * 248 + 8 = 504. In the same way 503 still fits in 504, and 504 leads to 2 * 504 +
  // 8 = 1016.
  const GrowthCase cases[] = {{0, 248}, {1, 248}, {247, 248}, {248, 504}, {300, 504}, {503, 504}, {504, 1016}};
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string line(static_cast<size_t>(c.length), 'q');
    ByteStream stream(line + "\nnext\n");
    LineBuffer buffer;
    const char* read = gen_read_line(stream.get(), &buffer.data, &buffer.size);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read, line);
    EXPECT_EQ(buffer.size, c.size_after);
    // The grown buffer is reused for the next line.
    EXPECT_STREQ(gen_read_line(stream.get(), &buffer.data, &buffer.size), "next");
    // The shorter second line leaves the size as it was: the buffer grows but does not shrink.
    EXPECT_EQ(buffer.size, c.size_after);
  }
}

TEST(ReadLine, NullBufferCountsAsSizeZeroWhateverSizeIsPassed) {
  ByteStream stream(std::string(20, 'z') + "\n");
  LineBuffer buffer;
  buffer.size = 100;  // stale size beside a null block
  const char* read = gen_read_line(stream.get(), &buffer.data, &buffer.size);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::string(read), std::string(20, 'z'));
  // Had the stale 100 been believed, 20 characters would have seemed to fit and been written
  // through the null pointer. A size of 248 shows that growth started from zero.
  EXPECT_EQ(buffer.size, 248);
}

TEST(ReadLine, NullStreamGivesNull) {
  LineBuffer buffer;
  EXPECT_EQ(gen_read_line(nullptr, &buffer.data, &buffer.size), nullptr);
  EXPECT_EQ(buffer.data, nullptr);
}

TEST(ReadTrimmedLine, SkipsBlankAndCommentLinesAndTrims) {
  // The four lines are blank, a comment, a setting with a trailing comment, and plain text between
  // tabs. With both flags set the first two vanish and the setting loses its "# c"; with neither
  // set all four come back, merely trimmed.
  const std::string text = "   \t \n# note\n  key = 1  # c\n\tlast\t\n";
  {
    SCOPED_TRACE("both flags");
    ByteStream stream(text);
    LineBuffer buffer;
    EXPECT_STREQ(gen_read_trimmed_line(stream.get(), &buffer.data, &buffer.size, true, true), "key = 1");
    EXPECT_STREQ(gen_read_trimmed_line(stream.get(), &buffer.data, &buffer.size, true, true), "last");
    EXPECT_EQ(gen_read_trimmed_line(stream.get(), &buffer.data, &buffer.size, true, true), nullptr);
  }
  {
    SCOPED_TRACE("no flags");
    ByteStream stream(text);
    LineBuffer buffer;
    Lines lines;
    // A blank line arrives here as an empty string, so only null may end the loop.
    while (const char* line = gen_read_trimmed_line(stream.get(), &buffer.data, &buffer.size, false, false)) {
      lines.emplace_back(line);
    }
    EXPECT_EQ(lines, (Lines{"", "# note", "key = 1  # c", "last"}));
  }
}

TEST(ReadWord, SplitsAtWhiteSpaceAndKeepsRoomForTheTerminator) {
  {
    ByteStream stream("  ab  cd");
    LineBuffer buffer;
    EXPECT_STREQ(gen_read_word(stream.get(), &buffer.data, &buffer.size), "ab");
    EXPECT_STREQ(gen_read_word(stream.get(), &buffer.data, &buffer.size), "cd");
    EXPECT_EQ(gen_read_word(stream.get(), &buffer.data, &buffer.size), nullptr);
    // Asking again after the end must still give null.
    EXPECT_EQ(gen_read_word(stream.get(), &buffer.data, &buffer.size), nullptr);
  }
  {
    SCOPED_TRACE("a word as long as the buffer");
    ByteStream stream("abcd\tx");
    LineBuffer buffer;
    // The reader will have to enlarge this block and LineBuffer frees it, so it comes from the
    // library's allocator and not from new or the stack.
    buffer.data = static_cast<char*>(gen_calloc_hook(4, 1));
    buffer.size = 4;
    EXPECT_STREQ(gen_read_word(stream.get(), &buffer.data, &buffer.size), "abcd");
    // "abcd" fills all four bytes and leaves no room for the terminator, so the buffer has to
    // grow. The word reader grows it to 254 here, a different step from the line reader's.
    EXPECT_EQ(buffer.size, 254);
    EXPECT_STREQ(gen_read_word(stream.get(), &buffer.data, &buffer.size), "x");
  }
  {
    SCOPED_TRACE("white space only");
    ByteStream stream(" \r\n\t\f ");
    LineBuffer buffer;
    EXPECT_EQ(gen_read_word(stream.get(), &buffer.data, &buffer.size), nullptr);
  }
}

// What fgets-style line reading gives: the next line with its newline.
std::string reference_line(const std::string& bytes, size_t& offset) {
  // offset is both input and output: it moves past the newline, or to the end when none is left.
  // For "a\nb" the calls give "a\n", then "b", then an empty string.
  const size_t end = bytes.find('\n', offset);
  const size_t stop = end == std::string::npos ? bytes.size() : end + 1;
  std::string line = bytes.substr(offset, stop - offset);
  offset = stop;
  return line;
}

TEST(ReadLineAlloc, ReturnsEachLineWithItsNewlineWhateverItsLength) {
  // 2046 characters and a newline fill the first 2048-byte pass exactly.
  const std::string bytes = "short\n" + std::string(2046, 'a') + "\n" + std::string(2047, 'b') + "\n" +
                            std::string(9000, 'c') + "\n" + "tail";
  ByteStream stream(bytes);
  size_t offset = 0;
  // A 2048-byte pass holds 2047 characters and the terminator. The 2046 a's with their newline
  // just fit, the 2047 b's push the newline into a second pass, and the 9000 c's need several.
  // "tail" shows that a last line without a newline gets none added.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    char* line = gen_read_line_alloc(stream.get());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), reference_line(bytes, offset));
    gen_free_hook(line);
  }
  char* at_end = gen_read_line_alloc(stream.get());
  ASSERT_NE(at_end, nullptr);
  // The end of the stream gives a newly allocated empty string, not null, and the caller must free
  // it as well. Null is the answer for a null stream, so a loop has to stop at the empty string.
  EXPECT_STREQ(at_end, "");
  gen_free_hook(at_end);
  EXPECT_EQ(gen_read_line_alloc(nullptr), nullptr);
}

TEST(ArchiveKind, RecognisesEachMagicAndKeepsThePosition) {
  struct KindCase {
    std::string bytes;
    int kind;
    bool reports;
  };
  // Complete magics give 2 to 5, and one with a CR before its newline gives 6. Text that opens
  // like a magic but does not match gives 0, whether it is cut short as in "!<ar" or differs later
  // as in "!<arcH>". The remaining rows, the empty one included, give 1.
  const KindCase cases[] = {
      {"!<arch>\nrest", 2, false},        {"<aiaff>\n", 3, false},     {"!<elfa>\nxyz", 4, false},
      {"!<arch64>\n", 5, false},          {"!<arch>\r\n", 6, true},    {"!<elfa>\r\n", 6, true},
      {"<aiaff>\r\n", 6, true},           {"!<arch64>\r\n", 6, true},  {"!<archive>", 0, false},
      {"!<ar", 0, false},                 {"<aia", 0, false},          {"ab", 1, false},
      {"", 1, false},                     {"\x7f" "ELF", 1, false},   {"!<arcH>\n", 0, false},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Two bytes in front: the test starts from the stream's current position.
    ByteStream stream("zz" + c.bytes);
    ASSERT_EQ(std::fseek(stream.get(), 2, SEEK_SET), 0);
    MessageSinkCapture messages;
    EXPECT_EQ(gen_archive_kind(stream.get(), "lib.a"), c.kind);
    EXPECT_EQ(std::ftell(stream.get()), 2);
    const int next = std::getc(stream.get());
    // getc returns byte values from 0 to 255, so the expected char is converted to unsigned char
    // before comparing. The read proves that the first magic byte is still there to be read.
    EXPECT_EQ(next, c.bytes.empty() ? EOF : static_cast<unsigned char>(c.bytes[0]));
    ASSERT_EQ(messages.messages().size(), c.reports ? 1u : 0u);
    if (c.reports) {
      EXPECT_EQ(messages.messages()[0].code, 3);
      // Searching with rfind from position 0 only tests how the message begins, so text after this
      // part is left open.
      EXPECT_EQ(messages.messages()[0].text.rfind("archive file 'lib.a' has had carriage-returns (\\r)\n\t"
                                                  "inserted before new-lines (\\n) and is unusable.\n",
                                                  0),
                0u);
    }
  }
}

TEST(ArchiveKind, UnnamedStreamIsReportedAsUnknownAndNullIsKindOne) {
  ByteStream stream("!<arch>\r\n");
  MessageSinkCapture messages;
  EXPECT_EQ(gen_archive_kind(stream.get(), nullptr), 6);
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_NE(messages.messages()[0].text.find("'<unknown>'"), std::string::npos);
  // A null stream gets the same answer as a stream that is not an archive at all.
  EXPECT_EQ(gen_archive_kind(nullptr, "x"), 1);
}

TEST(IsElfFile, NeedsAllFourMagicBytesAndKeepsThePosition) {
  struct ElfCase {
    std::string bytes;
    int result;
  };
  // The string literals are split after "\x7f" because E is a hexadecimal digit and would
  // otherwise become part of the escape. A fifth byte makes no difference, while three bytes or a
  // wrong fourth one give 0.
  const ElfCase cases[] = {{"\x7f" "ELF\x02", 1}, {"\x7f" "ELF", 1}, {"\x7f" "EL", 0}, {"\x7f" "ELG", 0}, {"", 0}};
  for (const ElfCase& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    ByteStream stream(c.bytes);
    EXPECT_EQ(gen_is_elf_file(stream.get()), c.result);
    // The probe must leave the stream where it was, also when it ran into the end of a short file,
    // so that the caller can go on reading from there.
    EXPECT_EQ(std::ftell(stream.get()), 0);
  }
  EXPECT_EQ(gen_is_elf_file(nullptr), 0);
}

// Wraps gen_split_words so that a null result (nullopt) stays distinct from a list without words.
// The words are copied and counted up to the closing null, independently of the reported count,
// before the list is freed.
std::optional<Lines> split(const char* text, int32_t* count) {
  char** words = gen_split_words(text, count);
  if (words == nullptr) return std::nullopt;
  Lines result;
  int32_t n = 0;
  while (words[n] != nullptr) result.emplace_back(words[n++]);
  gen_free_words(words, n);
  return result;
}

TEST(SplitWords, OneWordPerRunOfNonSpace) {
  struct SplitCase {
    const char* text;
    std::optional<Lines> words;
  };
  // Text made only of white space gives an allocated list with no words, while empty or null text
  // gives no list at all.
  const SplitCase cases[] = {
      {"  a b  ", Lines{"a", "b"}},
      {"one", Lines{"one"}},
      {"\tx\ny\r\nz\v\fw", Lines{"x", "y", "z", "w"}},
      {"   ", Lines{}},
      // Bytes above 0x7F are not white space in the "C" locale.
      {"\xe9t\xe9 caf\xa0" "e", Lines{"\xe9t\xe9", "caf\xa0" "e"}},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    // The odd starting value exposes a call that leaves the count alone; it has to become 0 even
    // when the result is null.
    int32_t count = -5;
    const std::optional<Lines> words = split(c.text, &count);
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(count, c.words ? static_cast<int32_t>(c.words->size()) : 0);
  }
}

}  // namespace

namespace {

using test_support::TempDir;


TEST(ReadFile, WholeFileIntoANewZeroTerminatedBuffer) {
  TempDir dir;
  const std::string content = std::string(70000, 'x') + "\nend";
  const std::string path = dir.write_file("f.bin", content);
  char* buffer = nullptr;
  int32_t size = -1;
  ASSERT_EQ(gen_read_file(path.c_str(), &buffer, &size), 0);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, static_cast<int32_t>(content.size()));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing all 70004 characters.
  EXPECT_TRUE(std::string(buffer, static_cast<size_t>(size)) == content);
  // The block is one byte longer than the reported size, so the content can be used as a C string.
  EXPECT_EQ(buffer[size], '\0');
  gen_free_hook(buffer);

  // Where the default mode translates CR LF, fewer bytes arrive than the size
  // says; the rest of the buffer is zero all the same.
  const std::string crlf = dir.write_file("crlf", "a\r\nb\r\n");
  ASSERT_EQ(gen_read_file(crlf.c_str(), &buffer, &size), 0);
  // The size is what the file takes up on disk, two letters and two CR LF pairs, whatever the read
  // delivers.
  EXPECT_EQ(size, 6);
  const std::string text(buffer);
  EXPECT_TRUE(text == "a\r\nb\r\n" || text == "a\nb\n") << text;
  // If translation left 4 characters, indexes 4 to 6 must all be zero; without it only index 6,
  // the terminator, is checked.
  for (int32_t i = static_cast<int32_t>(text.size()); i <= size; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  gen_free_hook(buffer);

  const std::string empty = dir.write_file("empty", "");
  ASSERT_EQ(gen_read_file(empty.c_str(), &buffer, &size), 0);
  EXPECT_EQ(size, 0);
  // An empty file is a success with an allocated empty string, which the caller frees like any
  // other result.
  EXPECT_STREQ(buffer, "");
  gen_free_hook(buffer);

  // The pointer starts out non-null so that a failure which forgets to clear it is noticed. It
  // points at a local variable and must never be freed.
  buffer = reinterpret_cast<char*>(&size);
  EXPECT_EQ(gen_read_file(dir.join("missing").c_str(), &buffer, &size), -1);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(gen_read_file(dir.path().c_str(), &buffer, &size), -1) << "a directory is not read";
  EXPECT_EQ(buffer, nullptr);
}

TEST(ReadFile, ReadIntoDeliversUpToTheCount) {
  TempDir dir;
  const std::string content(50000, 'k');
  const std::string path = dir.write_file("f", content);
  std::vector<char> buffer(60000, '\1');
  EXPECT_EQ(gen_read_file_into(path.c_str(), buffer.data(), 60000), 50000);
  EXPECT_EQ(std::string(buffer.data(), 50000), content);
  // The byte after the content keeps its fill value, so this reader adds no terminator; the caller
  // has to rely on the returned count.
  EXPECT_EQ(buffer[50000], '\1');
  EXPECT_EQ(gen_read_file_into(path.c_str(), buffer.data(), 10), 10);
  EXPECT_EQ(gen_read_file_into(path.c_str(), buffer.data(), 0), 0);
  EXPECT_LT(gen_read_file_into(dir.join("missing").c_str(), buffer.data(), 10), 0);
  // Count 0 is a valid request that reads nothing, while a negative count is refused with -1.
  EXPECT_EQ(gen_read_file_into(path.c_str(), buffer.data(), -1), -1);
}

TEST(ReadFile, OrExitReturnsTheContentOrEndsTheProgram) {
  TempDir dir;
  const std::string path = dir.write_file("f", "abc\ndef");
  EXPECT_EQ(test_support::take_text(gen_read_file_or_exit(path.c_str())), "abc\ndef");
  EXPECT_EQ(test_support::take_text(gen_read_text_file_or_exit(path.c_str())), "abc\ndef");

  const std::string empty = dir.write_file("empty", "");
  // An empty file ends the program just like a missing one, with the same message, although
  // gen_read_file accepts it.
  for (const std::string& bad : {dir.join("missing"), empty}) {
    SCOPED_TRACE(bad);
    MessageSinkCapture messages;
    ExitTrap trap;
    char* result = nullptr;
    // The trapped exit leaves the call as an exception, so the assignment does not happen and
    // result keeps its null.
    EXPECT_THROW(result = gen_read_file_or_exit(bad.c_str()), ExitTrapped);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(trap.last().status, 1);
    EXPECT_THROW(gen_read_text_file_or_exit(bad.c_str()), ExitTrapped);
    ASSERT_FALSE(messages.messages().empty());
    // Only the first message is compared, the one from the first of the two calls.
    EXPECT_EQ(messages.messages()[0].text, "Cannot open file '" + bad + "'\n");
  }
}

TEST(ReadFile, FirstLineOfAFileOrTheDefault) {
  TempDir dir;
  dir.make_dir("sub");
  dir.write_file("f", "first\r\nsecond\n");
  dir.write_file("sub/g", "in sub");
  dir.write_file("sub/name", "joined three");
  dir.write_file("blank", "\n");
  dir.write_file("empty", "");
  const std::string& d = dir.path();
  EXPECT_EQ(test_support::take_text(gen_read_first_line_of_file(dir.join("f").c_str())), "first");
  // A file holding just a line end has an empty first line, which is a result; a file without any
  // bytes has no first line and gives null.
  EXPECT_EQ(test_support::take_text(gen_read_first_line_of_file(dir.join("blank").c_str())), "");
  EXPECT_EQ(gen_read_first_line_of_file(dir.join("empty").c_str()), nullptr);
  EXPECT_EQ(gen_read_first_line_of_file(dir.join("missing").c_str()), nullptr);

  struct FirstLineCase {
    const char* dir;
    const char* sub;
    const char* name;
    const char* default_value;
    std::string expected;
  };
  const std::string file = dir.join("f");
  // Null parts are left out of the path, so the file can be given as dir alone, as dir and sub, or
  // with all three. The default replaces a missing file and an empty one alike. With a null
  // default the result is null, which take_text shows as "(null)".
  const FirstLineCase cases[] = {
      {d.c_str(), nullptr, "f", "dflt", "first"},
      {d.c_str(), "sub/g", nullptr, "dflt", "in sub"},
      {d.c_str(), "sub", "name", "dflt", "joined three"},
      {file.c_str(), nullptr, nullptr, "dflt", "first"},
      {d.c_str(), nullptr, "missing", "dflt", "dflt"},
      {d.c_str(), "sub", "missing", nullptr, "(null)"},
      {d.c_str(), nullptr, "empty", "dflt", "dflt"},
  };
  for (const FirstLineCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(test_support::take_text(gen_read_first_line(c.dir, c.sub, c.name, c.default_value)), c.expected);
  }
}

TEST(ReadFile, WordsOfAFile) {
  TempDir dir;
  const std::string path = dir.write_file("w", "  alpha\tbeta\r\ngamma  ");
  int32_t count = 0;
  char** words = gen_read_words(path.c_str(), &count);
  ASSERT_NE(words, nullptr);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(words[0], "alpha");
  EXPECT_STREQ(words[1], "beta");
  EXPECT_STREQ(words[2], "gamma");
  // The list is closed by a null after the last word, so it can be walked without the count.
  EXPECT_EQ(words[3], nullptr);
  gen_free_words(words, count);
  // A stale value goes in first, so the failed read has to reset the count itself.
  count = 9;
  EXPECT_EQ(gen_read_words(dir.join("missing").c_str(), &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(gen_read_words(dir.write_file("e", "").c_str(), &count), nullptr);
}

TEST(ReadFile, CountLines) {
  TempDir dir;
  struct CountCase {
    std::string content;
    int32_t lines;
  };
  // A last line without a newline still counts, and a final newline does not open another line:
  // "a\nb" has 2 lines and "a\n" has 1.
  const CountCase cases[] = {{"a\nb", 2}, {"a\n", 1}, {"", 0}, {"\n\n\n", 3}, {"x", 1}, {"a\r\nb\r\n", 2}};
  int i = 0;
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = dir.write_file("c" + std::to_string(i++), c.content);
    EXPECT_EQ(gen_count_lines(path.c_str()), c.lines);
  }
  // A missing file gives the same 0 as an empty one, so the count alone cannot tell them apart.
  EXPECT_EQ(gen_count_lines(dir.join("missing").c_str()), 0);
}

TEST(ReadFile, CopyFileToStream) {
  TempDir dir;
  std::string content;
  // The repeating alphabet gives neighbouring bytes different values, so content that arrives
  // shifted shows up in the comparison.
  for (int i = 0; i < 30000; ++i) content += static_cast<char>('a' + i % 26);
  const std::string path = dir.write_file("src", content);
  {
    ByteStream out("");
    ASSERT_NE(out.get(), nullptr);
    EXPECT_EQ(gen_copy_file_to_stream(path.c_str(), out.get()), 0);
    std::rewind(out.get());
    // The space is ten bytes longer than the source, so surplus bytes in the copy would be read
    // too and make the strings differ.
    std::string copied(content.size() + 10, '\0');
    copied.resize(std::fread(copied.data(), 1, copied.size(), out.get()));
    EXPECT_EQ(copied, content);
  }
  {
    ByteStream out("");
    EXPECT_EQ(gen_copy_text_file_to_stream(path.c_str(), out.get()), 0);
    // The content has no line ends, so even a translating text copy must write exactly as many
    // bytes as the source holds.
    EXPECT_EQ(std::ftell(out.get()), static_cast<long>(content.size()));
  }
  ByteStream out("");
  EXPECT_EQ(gen_copy_file_to_stream(dir.join("missing").c_str(), out.get()), -1);
  EXPECT_EQ(gen_copy_file_to_stream(path.c_str(), nullptr), -1);
  // A directory opens on some platforms, but its first read fails: that is
  // a failed copy, not an empty file.
  EXPECT_EQ(gen_copy_file_to_stream(dir.path().c_str(), out.get()), -1);
  // A stream that takes nothing stops the copy.
  const std::string read_only = dir.write_file("ro", "");
  // Opening for reading only makes every write to this stream fail, and the copy must report that
  // as -1.
  FILE* closed_for_writing = std::fopen(read_only.c_str(), "rb");
  ASSERT_NE(closed_for_writing, nullptr);
  EXPECT_EQ(gen_copy_file_to_stream(path.c_str(), closed_for_writing), -1);
  std::fclose(closed_for_writing);
}

TEST(ReadFile, AppendPrintfFormatsWithTheLibraryEngine) {
  TempDir dir;
  const std::string path = dir.join("log");
  // The first call creates the file and the second adds to its end without a separator, so one
  // read at the end checks both.
  EXPECT_EQ(gen_append_printf(path.c_str(), "%s=%d;", "a", 1), 0);
  // The hexadecimal value fills 32 bits. 1 << 40 is 1099511627776, which needs more than 32, so a
  // formatter that cut %lld short would print a different number.
  EXPECT_EQ(gen_append_printf(path.c_str(), "%lx|%lld", 0xFFFFFFFFu, static_cast<long long>(1) << 40), 0);
  EXPECT_EQ(test_support::read_file(path), "a=1;ffffffff|1099511627776");
  // The file is created when needed, but a missing parent directory is not, so the call fails.
  EXPECT_EQ(gen_append_printf(dir.join("missing/log").c_str(), "x"), -1);
}

}  // namespace
