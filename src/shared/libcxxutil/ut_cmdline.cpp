// Command lines and argument vectors: splitting, vector editing, the command
// interpreter's line and command files.
#include "shared/libcxxutil/ut_cmdline.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_number.h"
#include "shared/gen_spawn.h"
#include "shared/gen_tempname.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/libcxxutil/ut_cmdline_os.h"
#include "shared/libcxxutil/ut_stringlist.h"
#include "shared/libcxxutil/ut_textbuffer.h"

namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t'; }

// Reads one word from *p into word, up to a blank or tab outside quotes (or
// the end); quote marks that open or close are dropped. quote carries the
// open quote character (0 for none) from word to word.
void readWord(const char** p, char* quote, bool decode_escapes, UTTextBuffer* word) {
  const char* s = *p;
  // Blanks end the word only while no quote is open. A quote that is never closed runs to the end
  // of the text without an error.
  while (*s != '\0' && !(*quote == 0 && isSeparator(*s))) {
    // A backslash takes the next character with it, inside quotes too, so an escaped quote mark
    // neither opens nor closes and an escaped blank does not split. Without decoding both
    // characters are kept. A backslash at the very end has nothing to escape and is handled below.
    if (*s == '\\' && s[1] != '\0') {
      if (decode_escapes) {
        word->appendChar(static_cast<char>(gen_decode_escape(&s)));
      } else {
        word->appendChars(s, 2);
        s += 2;
      }
      continue;
    }
    // Inside an open quote the other kind of mark is ordinary text: "it's" in double quotes gives
    // it's.
    if ((*s == '"' || *s == '\'') && (*quote == 0 || *quote == *s)) {
      *quote = *quote == 0 ? *s : 0;
      ++s;
      continue;
    }
    if (decode_escapes) {
      word->appendChar(static_cast<char>(gen_decode_escape(&s)));
    } else {
      word->appendChar(*s++);
    }
  }
  while (isSeparator(*s)) ++s;
  *p = s;
}

// A new array of count + extra + 1 slots holding the first count entries of argv.
char** growVector(char** argv, int32_t count, int32_t extra) {
  // Only pointers are copied, so both arrays now refer to the same strings; the caller must free
  // the old array block alone, not its entries.
  auto** grown = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(count) + extra + 1, sizeof(char*)));
  for (int32_t i = 0; i < count; ++i) grown[i] = argv[i];
  return grown;
}

}  // namespace

// Copies n strings into a vector with one more slot for the final null. A negative n counts as 0,
// and a null argv gives a vector with no strings, which is how an empty one is made.
char** ut_copy_argv(const char* const* argv, int32_t n) {
  if (n < 0) n = 0;
  auto** copy = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(n) + 1, sizeof(char*)));
  for (int32_t i = 0; i < n && argv != nullptr; ++i) copy[i] = gen_strdup(argv[i]);
  return copy;
}

char** ut_split_command_line(const char* text, int32_t* count_out, bool dash_first,
                             bool decode_escapes) {
  int32_t count = 0;
  int32_t capacity = 10;
  // The block has one slot more than capacity, so the closing null fits even when count equals
  // capacity. Capacity doubles when it is used up: 10, 20, 40.
  auto** words = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(capacity) + 1, sizeof(char*)));
  const char* p = text != nullptr ? text : "";
  char quote = 0;
  while (*p != '\0') {
    UTTextBuffer word;
    // Added before the word is read, so it lands in front: "sh -c" becomes "-sh" and "-c". Text
    // without words gets no dash.
    if (count == 0 && dash_first) word.appendChar('-');
    readWord(&p, &quote, decode_escapes, &word);
    if (count == capacity) {
      char** grown = growVector(words, count, capacity);
      gen_free_hook(words);
      words = grown;
      capacity *= 2;
    }
    words[count++] = word.detach(false);
  }
  words[count] = nullptr;
  if (count_out != nullptr) *count_out = count;
  return words;
}

UTStringList* ut_split_command_line_to_list(const char* text, bool dash_first) {
  int32_t count = 0;
  char** words = ut_split_command_line(text, &count, dash_first, true);
  UTStringList* list = nullptr;
  if (count > 0) {
    list = new UTStringList();
    for (int32_t i = 0; i < count; ++i) list->append(words[i]);
  }
  ut_free_argv(words);
  return list;
}

void ut_free_argv(char** argv) {
  if (argv == nullptr) return;
  // The walk ends at the first null, so a vector must hold no null entry before its end.
  for (char** p = argv; *p != nullptr; ++p) gen_free_hook(*p);
  gen_free_hook(argv);
}

void ut_argv_insert(char*** argv, int32_t* count, int32_t index, const char* text) {
  const char* texts[2] = {text, nullptr};
  if (text != nullptr) ut_argv_insert_vector(argv, count, index, texts);
}

void ut_argv_insert_vector(char*** argv, int32_t* count, int32_t index, const char* const* texts) {
  if (argv == nullptr || count == nullptr || texts == nullptr || texts[0] == nullptr) return;
  if (index < 0 || index > *count) return;
  int32_t added = 0;
  while (texts[added] != nullptr) ++added;
  // Room for the entries before index, the new ones, the later ones and the null. Inserting 2
  // texts at index 1 of 3 entries asks for 1 + (2 + 2) + 1 = 6 slots.
  char** grown = growVector(*argv, index, *count - index + added);
  for (int32_t i = 0; i < added; ++i) grown[index + i] = gen_strdup(texts[i]);
  for (int32_t i = index; i < *count; ++i) grown[i + added] = (*argv)[i];
  grown[*count + added] = nullptr;
  // Just the array goes; its strings have moved to the new one.
  gen_free_hook(*argv);
  *argv = grown;
  *count += added;
}

void ut_argv_remove(char*** argv, int32_t* count, int32_t index) {
  if (argv == nullptr || *argv == nullptr || count == nullptr) return;
  if (index < 0 || index >= *count) return;
  char** v = *argv;
  gen_free_hook(v[index]);
  // The later entries and the final null move down by one.
  for (int32_t i = index; i < *count; ++i) v[i] = v[i + 1];
  --*count;
}

bool ut_argv_remove_string(char*** argv, int32_t* count, const char* text) {
  if (text == nullptr || argv == nullptr || *argv == nullptr || count == nullptr) return false;
  for (int32_t i = 0; i < *count; ++i) {
    if ((*argv)[i] != nullptr && std::strcmp((*argv)[i], text) == 0) {
      ut_argv_remove(argv, count, i);
      return true;
    }
  }
  return false;
}

char* ut_argv_take_option(char*** argv, int32_t* count, const char* option) {
  if (option == nullptr || argv == nullptr || *argv == nullptr || count == nullptr) return nullptr;
  // The last entry is not compared, because no value could follow it.
  for (int32_t i = 0; i + 1 < *count; ++i) {
    if ((*argv)[i] != nullptr && std::strcmp((*argv)[i], option) == 0) {
      char* value = gen_strdup((*argv)[i + 1]);
      // The first removal moves the value down into slot i, so the same index is removed twice.
      ut_argv_remove(argv, count, i);
      ut_argv_remove(argv, count, i);
      return value;
    }
  }
  return nullptr;
}

void ut_prefix_dash(char** text) {
  if (text == nullptr || *text == nullptr) return;
  char* prefixed = gen_asprintf("-%s", *text);
  gen_free_hook(*text);
  *text = prefixed;
}

bool ut_command_line_too_long(const char* text) {
  return text != nullptr && std::strlen(text) > 31999;
}

char* ut_cmd_exe_command(const char* command) {
  char* copy = gen_strdup(command != nullptr ? command : "");
  // Slashes are turned only in the program part, up to the first white space, because later ones
  // may begin options: "tools/run /q" becomes "tools\run /q".
  for (char* p = copy; *p != '\0' && !std::isspace(static_cast<unsigned char>(*p)); ++p) {
    if (*p == '/') *p = '\\';
  }
  // A command that already contains a double quote is taken as quoted by its writer and not quoted
  // again.
  if (std::strchr(copy, '"') == nullptr) {
    char* quoted = gen_quote_single(copy);
    gen_free_hook(copy);
    copy = quoted;
  }
  // A set COMSPEC wins even when empty, so the raw environment is asked.
  char* interpreter = nullptr;
  if (const char* comspec = std::getenv("COMSPEC")) {
    interpreter = gen_strdup(comspec);
  } else {
    interpreter = gen_system_command_interpreter();
  }
  char* line = gen_asprintf("%s /c %s", interpreter, copy);
  gen_free_hook(interpreter);
  gen_free_hook(copy);
  return line;
}

char* ut_write_command_file(const char* command, char** command_line_out) {
  if (command_line_out != nullptr) *command_line_out = nullptr;
  char* name = gen_temp_name_beside(nullptr, "cmd");
  if (name == nullptr) return nullptr;
  // Created exclusively: a file planted under the free name is never
  // written to, and the new file is executable by its owner from the start.
  FILE* file = ut_os_create_command_file(name);
  bool written = false;
  if (file != nullptr) {
    written = std::fputs(command != nullptr ? command : "", file) >= 0;
    // Buffered text may reach the disk only at fclose, so both results count. fclose stands first
    // in the condition so that the stream is closed even after a failed write.
    written = std::fclose(file) == 0 && written;
  }
  if (!written) {
    // Removed only if it was created here; when creation failed, a file of that name would belong
    // to someone else.
    if (file != nullptr) std::remove(name);
    gen_free_hook(name);
    return nullptr;
  }
  if (command_line_out != nullptr) *command_line_out = ut_cmd_exe_command(name);
  return name;
}
