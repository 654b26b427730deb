// Line reader and tokenizer of attribute files: reads logical lines (LF,
// CR-LF or CR ends a physical line; a trailing backslash joins the next one),
// hands '%' lines to its preprocessor, drops skipped lines, follows include
// and include_many, expands ${NAME} references and cuts the rest into tokens
// (strings, words, numbers, one- and two-character operators; '#' starts a
// comment). Builds the "file, line" location of messages and reports its own
// errors.
//
// Every token of a line stays valid and unchanged until the next logical
// line is delivered: tokens live in chunks that never move. Hostile input is
// bounded: include nesting (kMaxIncludeDepth), the files one read opens in
// all (kMaxIncludedFiles), the length of an include's path (kMaxIncludePath),
// the length of a logical line
// (kMaxLineLength), the bytes that macro expansion may add to one line
// (kMaxExpansionBytes) and the nesting of expansions (kMaxExpansionDepth).
// Every byte read counts toward the line bound, NULs too; a line past it is
// skipped up to its end, or up to a NUL byte, which ends the file. A
// directory is not opened; a read error ends its file.
// Hitting a bound, a read error, or losing an include, is reported and
// remembered (input_lost), and reading goes on after it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/libcxxutil/ut_string.h"

class macro_table;
class simple_preprocessor;
class UTStringList;
struct FileAccessHooks;

struct include_frame {
  char* path;               // null for a list frame
  UTStringList* fileList;   // null for a file frame
  char* directory;
  FILE* file;
  include_frame* outer;
  int32_t line;
  int32_t nextLine;
};

struct pending_text {
  UTString macroName;       // the null string for the text of a line
  const char* position;
  pending_text* next;
};

class simple_scanner {
 public:
  static constexpr int32_t kMaxIncludeDepth = 64;
  // A file that includes itself twice would, under the depth bound alone,
  // be read 2^64 times.
  static constexpr int32_t kMaxIncludedFiles = 1024;
  // No system opens a longer path; an include of "${__DIR__}/..." written
  // relative doubles its directory at every level.
  static constexpr size_t kMaxIncludePath = 32767;
  static constexpr int32_t kMaxLineLength = 1 << 20;
  static constexpr int64_t kMaxExpansionBytes = 1 << 20;
  static constexpr int32_t kMaxExpansionDepth = 1000;

  simple_scanner(uint8_t errorMode, bool pathTokens, macro_table* outerMacros,
                 const FileAccessHooks* hooks);
  ~simple_scanner();
  simple_scanner(const simple_scanner&) = delete;
  simple_scanner& operator=(const simple_scanner&) = delete;

  bool open(const char* path);
  const char* next_token();
  bool at_line_end();
  bool at_end();
  void skip_rest();
  bool accept(const char* literal);
  int accept_either(const char* a, const char* b);
  const char* next_token_unless(const char* literal);
  const char* next_token_unless_either(const char* a, const char* b);
  const char* next_raw_until(const char* delimiter);
  const char* next_raw_until_unless(const char* delimiter, const char* literal);
  const char* rest_of_text();
  bool expect(const char* literal);
  uint32_t expect_number();
  char* unquote_token(const char* token);
  const char* location();
  void error(const char* format, ...);
  void warning(const char* format, ...);
  const UTStringList* opened_files() const { return openedFiles; }
  macro_table* own_macros() const;
  simple_preprocessor* preprocessor() const { return pp; }

  // Include stack.
  include_frame* open_include(const char* path, bool quiet);
  include_frame* push_include_many(const UTStringList* list);
  include_frame* pop_include();
  int32_t include_depth() const;

  // Whether input was lost: an include that could not be read, a bound that
  // was hit, or a conditional region the preprocessor left open or gave up on.
  bool input_lost() const;

 private:
  int32_t read_logical_line(include_frame* frame);
  bool next_line();
  bool has_token();
  bool expand_macro(const char* name, int32_t length, bool inString, bool report,
                    std::string* out);
  void copy_string_token(std::string* out);
  void push_text(const UTString& macroName, const char* text);
  void pop_text();
  const char* store_token(const std::string& text);
  void clear_tokens();
  void set_dir_macro();
  void include_many(const char* path);
  void limit_reached(const char* format, const char* argument);

  uint8_t errorMode;
  bool pathTokens;
  bool lineEndProbe = false;
  char* mainFile = nullptr;
  char* locationText = nullptr;
  UTStringList* openedFiles;
  include_frame* includeStack = nullptr;
  pending_text* pending = nullptr;
  pending_text* freeTexts = nullptr;
  std::string lineBuffer;
  // Token store: fixed chunks, so that earlier tokens never move.
  std::vector<char*> chunks;
  std::vector<size_t> chunkSizes;
  size_t chunkUsed = 0;
  size_t reserveHint = 16000;
  const char* lastToken = nullptr;
  simple_preprocessor* pp;
  const FileAccessHooks* hooks;

  int32_t pendingDepth = 0;
  int64_t expansionBytes = 0;
  bool lineAbandoned = false;
  bool includeLimitHit = false;
  int32_t filesOpened = 0;
  bool fileLimitHit = false;
  bool lost = false;
};
