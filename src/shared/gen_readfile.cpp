/*
 * Reads text by line or word from open streams, recognises archive and ELF files by their first
 * bytes, and loads, copies or appends to whole files by path. The stream readers share one growing
 * buffer contract: the caller keeps a pointer and a size, starts with null and 0, passes both to
 * each call and frees the pointer at the end. Whole-file readers ask for the size first and
 * allocate at least one extra zero byte, so the content can be used as a string.
 */
#include "shared/gen_readfile.h"

#include <fcntl.h>

#include <cctype>
#include <cstdarg>
#include <cstring>

#include "shared/gen_dir_os.h"
#include "shared/gen_file.h"
#include "shared/gen_format.h"
#include "shared/gen_path.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"

namespace {

constexpr int32_t kMaxBufferSize = 0x7FFFFFFF;

// Grows the caller's pair to new_size; false when new_size does not exceed
// the current size (the 32-bit size cannot grow further).
bool grow_buffer(char** buffer, int32_t* size, int64_t new_size) {
  // Doubling can pass the 32-bit range: from 1073741824 the wanted 2147483656 becomes 2147483647,
  // and the next attempt to grow then fails.
  if (new_size > kMaxBufferSize) new_size = kMaxBufferSize;
  if (new_size <= *size) return false;
  *buffer = static_cast<char*>(gen_realloc_hook(*buffer, new_size));
  *size = static_cast<int32_t>(new_size);
  return true;
}

// A null block has no room, whatever size the caller left beside it.
int32_t usable_size(char* const* buffer, const int32_t* size) {
  return *buffer == nullptr || *size < 0 ? 0 : *size;
}

}  // namespace

// The returned line is *buffer itself, without its line ending, and lasts until the next call with
// that buffer. An empty line is an empty string; null means the end of the file or a failure.
char* gen_read_line(FILE* stream, char** buffer, int32_t* size) {
  if (stream == nullptr || buffer == nullptr || size == nullptr) return nullptr;
  *size = usable_size(buffer, size);
  int32_t length = 0;
  bool end_of_file = false;
  for (;;) {
    const int ch = std::getc(stream);
    if (ch == EOF) {
      end_of_file = true;
      break;
    }
    if (ch == '\n') break;
    if (ch == '\r') {
      // CR LF, a lone CR and a CR at the end each end one line.
      const int next = std::getc(stream);
      // A character after a lone CR belongs to the next line and is pushed back: "a\r\rb" gives
      // "a", an empty line and "b".
      if (next != '\n' && next != EOF && std::ungetc(next, stream) == EOF) return nullptr;
      break;
    }
    // Keeps one byte for the terminator. Starting from nothing, the sizes run 248, 504, 1016.
    if (*size - length <= 1) {
      const int64_t wanted = *size == 0 ? 248 : 2 * static_cast<int64_t>(*size) + 8;
      if (!grow_buffer(buffer, size, wanted)) return nullptr;
    }
    (*buffer)[length++] = static_cast<char>(ch);
  }
  // A last line without a line ending is still returned; only an end of file with nothing before
  // it gives null.
  if (length == 0 && end_of_file) return nullptr;
  // The loop allocates only when it has a character to store, so an empty line can arrive here
  // without a block.
  if (*buffer == nullptr) grow_buffer(buffer, size, static_cast<int64_t>(*size) + 248);
  (*buffer)[length] = '\0';
  return *buffer;
}

// The result may point past the leading blanks inside *buffer, so the caller must free *buffer and
// never the returned pointer.
char* gen_read_trimmed_line(FILE* stream, char** buffer, int32_t* size, bool skip_empty,
                            bool strip_comments) {
  for (;;) {
    char* line = gen_read_line(stream, buffer, size);
    if (line == nullptr) return nullptr;
    while (*line == ' ' || *line == '\t') ++line;
    if (strip_comments) {
      // Comments go before the trailing blanks are trimmed, so "x = 1  # note" ends as "x = 1". A
      // '#' cuts the line wherever it stands.
      char* comment = std::strchr(line, '#');
      if (comment != nullptr) *comment = '\0';
    }
    size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t')) line[--length] = '\0';
    if (skip_empty && length == 0) continue;
    return line;
  }
}

// Consumes the one whitespace character that ends the word, so a line break there is lost to a
// following gen_read_line.
char* gen_read_word(FILE* stream, char** buffer, int32_t* size) {
  if (stream == nullptr || buffer == nullptr || size == nullptr) return nullptr;
  *size = usable_size(buffer, size);
  int ch = std::getc(stream);
  while (ch != EOF && gen_isspace(ch)) ch = std::getc(stream);
  if (ch == EOF) return nullptr;
  int32_t length = 0;
  while (ch != EOF && !gen_isspace(ch)) {
    // The last byte always stays free for the terminator.
    if (length + 1 >= *size && !grow_buffer(buffer, size, static_cast<int64_t>(*size) + 250)) {
      return nullptr;
    }
    (*buffer)[length++] = static_cast<char>(ch);
    ch = std::getc(stream);
  }
  (*buffer)[length] = '\0';
  return *buffer;
}

// Returns a new string that keeps its newline. At the end of the file the result is an empty
// string, not null, because the first byte was allocated as zero.
char* gen_read_line_alloc(FILE* stream) {
  if (stream == nullptr) return nullptr;
  char* buffer = static_cast<char*>(gen_calloc_hook(1, 1));
  int64_t size = 1024;
  int64_t used = 0;
  for (;;) {
    size *= 2;
    buffer = static_cast<char*>(gen_realloc_hook(buffer, size));
    // The next-to-last byte tells whether fgets filled the whole buffer.
    buffer[size - 2] = '\0';
    const int64_t room = size - used;
    if (std::fgets(buffer + used, static_cast<int>(room > 0x7FFFFFFF ? 0x7FFFFFFF : room), stream) ==
        nullptr) {
      break;
    }
    if (buffer[size - 2] == '\0' || buffer[size - 2] == '\n') break;
    // fgets filled size - 1 characters, and the next piece must start on its terminator. The first
    // round thus takes 2047 characters and the second continues at offset 2047 of 4096 bytes.
    used = size - 1;
  }
  return buffer;
}

namespace {

struct ArchiveMagic {
  const char* text;
  int kind;
};

// In the order they are tried.
constexpr ArchiveMagic kArchiveMagics[] = {
    {"!<arch>\n", 2},    {"<aiaff>\n", 3},    {"!<elfa>\n", 4},    {"!<arch64>\n", 5},
    {"!<arch>\r\n", 6},  {"!<elfa>\r\n", 6},  {"<aiaff>\r\n", 6},  {"!<arch64>\r\n", 6},
};

bool begins_with(const char* bytes, size_t count, const char* magic, size_t magic_length) {
  return count >= magic_length && std::memcmp(bytes, magic, magic_length) == 0;
}

}  // namespace

// Returns 1 when the stream is null, cannot be positioned or does not begin like an archive, 0
// when the first four bytes fit but no full magic does, and otherwise the kind from the table.
// "!<array>" therefore gives 0. Kind 6 also reports an error.
int gen_archive_kind(FILE* stream, const char* name) {
  if (stream == nullptr) return 1;
  fpos_t position;
  if (std::fgetpos(stream, &position) != 0) return 1;
  char bytes[12] = {};
  // Eleven bytes are enough for the longest magic, "!<arch64>\r\n". The position is restored
  // afterwards, so the caller can read the file from where it stood.
  const size_t count = std::fread(bytes, 1, 11, stream);
  std::fsetpos(stream, &position);
  bool any_prefix = false;
  for (const ArchiveMagic& magic : kArchiveMagics) {
    if (begins_with(bytes, count, magic.text, 4)) any_prefix = true;
  }
  if (!any_prefix) return 1;
  for (const ArchiveMagic& magic : kArchiveMagics) {
    if (!begins_with(bytes, count, magic.text, std::strlen(magic.text))) continue;
    if (magic.kind == 6) {
      gen_error(
          "archive file '%s' has had carriage-returns (\\r)\n\tinserted before new-lines (\\n) and is "
          "unusable.\n\tNOTE: This can be caused by some Windows archive managers, which\n\tcan corrupt "
          "binary files unless automatic CR/LF conversion is\n\texplicitly disabled.\n",
          name != nullptr ? name : "<unknown>");
    }
    return magic.kind;
  }
  return 0;
}

int gen_is_elf_file(FILE* stream) {
  if (stream == nullptr) return 0;
  fpos_t position;
  if (std::fgetpos(stream, &position) != 0) return 0;
  unsigned char bytes[4] = {};
  const size_t count = std::fread(bytes, 1, 4, stream);
  std::fsetpos(stream, &position);
  return count == 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F' ? 1 : 0;
}

// Counts the words in a first pass and copies them in a second with the same scanning rules, which
// must stay alike or the vector would be too small. It ends with a null entry beyond the count.
// Blank text gives a vector of no words, while null or empty text gives null.
char** gen_split_words(const char* text, int32_t* count_out) {
  if (count_out != nullptr) *count_out = 0;
  if (text == nullptr || *text == '\0') return nullptr;
  // std::isspace is undefined for negative values, which a plain char above 127 can have.
  const auto is_space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  int32_t count = 0;
  for (const char* p = text; *p != '\0';) {
    while (*p != '\0' && is_space(*p)) ++p;
    if (*p == '\0') break;
    ++count;
    while (*p != '\0' && !is_space(*p)) ++p;
  }
  auto** words = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(count) + 1, sizeof(char*)));
  int32_t index = 0;
  for (const char* p = text; *p != '\0';) {
    while (*p != '\0' && is_space(*p)) ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && !is_space(*p)) ++p;
    words[index++] = gen_strndup(start, p - start);
  }
  if (count_out != nullptr) *count_out = count;
  return words;
}

void gen_free_words(char** vector, int32_t count) {
  if (vector == nullptr) return;
  for (int32_t i = 0; i < count; ++i) gen_free_hook(vector[i]);
  gen_free_hook(vector);
}

// ---- whole files ----

namespace {

constexpr int32_t kCopyPiece = 8192;

// Returns the bytes delivered, at most count, or a negative value when opening or reading fails.
int32_t read_file_into(const char* path, void* buffer, int32_t count, int flags) {
  const int fd = V_open(path, O_RDONLY | flags, 0);
  if (fd < 0) return fd;
  // A single read may deliver less than asked; only the end of the file or a
  // failure stops the loop.
  int32_t total = 0;
  while (total < count) {
    const int32_t got = gen_read(fd, static_cast<char*>(buffer) + total, static_cast<uint64_t>(count - total));
    if (got < 0) {
      total = -1;
      break;
    }
    if (got == 0) break;
    total += got;
  }
  gen_dir_os_close(fd);
  return total;
}

char* read_file_or_exit(const char* path, int flags) {
  const int32_t size = gen_file_size(path);
  char* content = nullptr;
  int32_t got = 0;
  if (size >= 0) {
    const int fd = V_open(path, O_RDONLY | flags, 0);
    if (fd >= 0) {
      content = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(size) + 1, 1));
      got = gen_read(fd, content, static_cast<uint64_t>(size));
      gen_dir_os_close(fd);
    }
  }
  // An empty file takes this path too, just like one that cannot be opened or read.
  if (got <= 0) {
    gen_free_hook(content);
    gen_error_exit(1, "Cannot open file '%s'\n", path != nullptr ? path : "(null)");
    return nullptr;
  }
  // Ends the text at got, not at size, since a translating read can deliver fewer bytes than the
  // file holds.
  content[got] = '\0';
  return content;
}

int copy_file_to_stream(const char* path, FILE* stream, int flags) {
  if (stream == nullptr) return -1;
  const int fd = V_open(path, O_RDONLY | flags, 0);
  if (fd < 0) return -1;
  char* piece = static_cast<char*>(gen_calloc_hook(kCopyPiece, 1));
  int result = 0;
  for (;;) {
    const int32_t got = gen_read(fd, piece, kCopyPiece);
    if (got == 0) {
      std::fflush(stream);
      break;
    }
    // A failed read is a failed copy, not the end of the file.
    if (got < 0 || std::fwrite(piece, 1, static_cast<size_t>(got), stream) != static_cast<size_t>(got)) {
      result = -1;
      break;
    }
  }
  gen_free_hook(piece);
  gen_dir_os_close(fd);
  return result;
}

}  // namespace

int32_t gen_read_file_into(const char* path, void* buffer, int32_t count) {
  if (count < 0 || (buffer == nullptr && count > 0)) return -1;
  return read_file_into(path, buffer, count, 0);
}

// On success the size reported is the file's size, and bytes that were not delivered are zero. An
// empty file gives a buffer of one zero byte. The caller frees the buffer.
int gen_read_file(const char* path, char** buffer_out, int32_t* size_out) {
  if (buffer_out != nullptr) *buffer_out = nullptr;
  if (size_out != nullptr) *size_out = 0;
  // Any negative size (a failed status, or a size past the 32-bit range) is a failure.
  const int32_t size = gen_file_size(path);
  if (size < 0) return -1;
  char* buffer = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(size) + 1, 1));
  const int32_t got = gen_read_file_into(path, buffer, size);
  if (got < 0) {
    gen_free_hook(buffer);
    return -1;
  }
  // A translating read may have left raw bytes behind what it delivered.
  std::memset(buffer + got, 0, static_cast<size_t>(size - got));
  if (buffer_out != nullptr) {
    *buffer_out = buffer;
  } else {
    gen_free_hook(buffer);
  }
  if (size_out != nullptr) *size_out = size;
  return 0;
}

char* gen_read_file_or_exit(const char* path) { return read_file_or_exit(path, 0); }

char* gen_read_text_file_or_exit(const char* path) { return read_file_or_exit(path, gen_dir_os_text_flag); }

char* gen_read_first_line_of_file(const char* path) {
  FILE* stream = V_fopen(path, "rt");
  if (stream == nullptr) return nullptr;
  char* buffer = nullptr;
  int32_t size = 0;
  const char* line = gen_read_line(stream, &buffer, &size);
  // The line lives in buffer, so it is copied before buffer is freed. An empty first line stays an
  // empty string, which gen_read_redirect tells apart from null.
  char* result = line != nullptr ? gen_strdup(line) : nullptr;
  gen_free_hook(buffer);
  gen_fclose(stream);
  return result;
}

// Either part of the path below dir may be left out, and default_value is copied when no line
// could be read.
char* gen_read_first_line(const char* dir, const char* sub, const char* name, const char* default_value) {
  char* path = nullptr;
  if (sub != nullptr && name != nullptr) {
    path = gen_path_join3(dir, sub, name);
  } else if (sub != nullptr || name != nullptr) {
    path = gen_path_join(dir, sub != nullptr ? sub : name);
  } else {
    path = gen_strdup(dir);
  }
  char* line = gen_read_first_line_of_file(path);
  gen_free_hook(path);
  return line != nullptr ? line : gen_strdup(default_value);
}

char** gen_read_words(const char* path, int32_t* count_out) {
  if (count_out != nullptr) *count_out = 0;
  const int32_t size = gen_file_size(path);
  if (size < 0) return nullptr;
  char* content = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(size) + 3, 1));
  char** words = nullptr;
  // The words are copies, so content can be released at once. A zero byte in the file ends the
  // scan.
  if (gen_read_file_into(path, content, size) >= 0) words = gen_split_words(content, count_out);
  gen_free_hook(content);
  return words;
}

int32_t gen_count_lines(const char* path) {
  FILE* stream = V_fopen(path, "rt");
  if (stream == nullptr) return 0;
  int32_t count = 0;
  // Starting with a newline makes an empty file count 0. "a\nb" and "a\nb\n" both count 2, as an
  // unfinished last line is added at the end.
  int last = '\n';
  for (int ch = std::getc(stream); ch != EOF; ch = std::getc(stream)) {
    if (ch == '\n') ++count;
    last = ch;
  }
  gen_fclose(stream);
  return last != '\n' ? count + 1 : count;
}

int gen_copy_file_to_stream(const char* path, FILE* stream) { return copy_file_to_stream(path, stream, 0); }

int gen_copy_text_file_to_stream(const char* path, FILE* stream) {
  return copy_file_to_stream(path, stream, gen_dir_os_text_flag);
}

// Opens and closes the file on each call; append mode creates it when missing and puts the text at
// its end.
int gen_append_printf(const char* path, const char* format, ...) {
  FILE* stream = V_fopen(path, "at");
  if (stream == nullptr) return -1;
  va_list args;
  va_start(args, format);
  gen_vfprintf(stream, format, args);
  va_end(args);
  gen_fclose(stream);
  return 0;
}
