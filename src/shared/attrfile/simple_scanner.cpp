/*
 * Cuts attribute file text into tokens on demand. A token request goes through has_token, which
 * looks at the top of a stack of pending texts and, once that stack is empty, has next_line read
 * on from the top include frame. Directive lines are dealt with inside next_line and may change
 * the include stack or the macros. An ordinary line becomes the bottom pending text, and macro
 * values are pushed above it. Tokens are copied into chunks that are recycled when the next line
 * arrives. Call open first, and ask input_lost after the last token.
 */
#include "shared/attrfile/simple_scanner.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "shared/attrfile/attr_text.h"
#include "shared/attrfile/file_access_hooks.h"
#include "shared/attrfile/simple_preprocessor.h"
#include "shared/gen_dir.h"
#include "shared/gen_format.h"
#include "shared/gen_largefile.h"
#include "shared/gen_path.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/libcxxutil/ut_stringlist.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Serves both kinds of frame: a list frame has no stream, hence the test before fclose. The caller
// must have read frame->outer before this call, because the frame itself is deleted.
void freeFrame(include_frame* frame) {
  if (frame->file != nullptr) fclose(frame->file);
  gen_free_hook(frame->path);
  gen_free_hook(frame->directory);
  delete frame->fileList;
  delete frame;
}

// Some systems open a directory as a stream that reads as an empty file (or
// fails at its first read); others refuse to open it. It is refused here on
// every system, as a file that cannot be opened.
bool isDirectory(FILE* file) {
  int fd = fileno(file);
  gen_stat_record status;
  // The status is taken from the open handle, so it describes the very file that was opened. If no
  // status can be had, the answer is false and the stream is read as a file.
  return fd >= 0 && gen_fstat(fd, &status) == 0 && (status.mode & 0xF000) == 0x4000;
}

}  // namespace

// The string list and the preprocessor made here belong to the scanner and go with it. The hooks
// are only kept as a pointer and are used at each later include, so they must last as long as
// reading does.
simple_scanner::simple_scanner(uint8_t mode, bool paths, macro_table* outerMacros,
                               const FileAccessHooks* fileHooks)
    : errorMode(mode),
      pathTokens(paths),
      openedFiles(new UTStringList()),
      pp(new simple_preprocessor('%', outerMacros, fileHooks)),
      hooks(fileHooks) {}

simple_scanner::~simple_scanner() {
  gen_free_hook(locationText);
  gen_free_hook(mainFile);
  // Frames are still here when reading stopped before the end of the input.
  while (includeStack != nullptr) {
    include_frame* outer = includeStack->outer;
    freeFrame(includeStack);
    includeStack = outer;
  }
  delete openedFiles;
  // A text is either pending or kept for reuse, on one list at a time, so walking both lists
  // deletes each record once.
  for (pending_text* lists[] = {pending, freeTexts}; pending_text* p : lists) {
    while (p != nullptr) {
      pending_text* next = p->next;
      delete p;
      p = next;
    }
  }
  for (char* chunk : chunks) gen_free_hook(chunk);
  delete pp;
}

macro_table* simple_scanner::own_macros() const { return pp != nullptr ? pp->own_macros() : nullptr; }

// A region that is still open counts as lost input, so the answer is meant for the time after the
// last line has been read.
bool simple_scanner::input_lost() const {
  return lost || (pp != nullptr && (pp->lost_input() || pp->has_open_region()));
}

// ---------------------------------------------------------------------------
// Reports

namespace {

// A report: "<location>: error: <text>" through the error or warning sink,
// or through the message sink when the scanner's errors end the program.
void report(simple_scanner* scanner, uint8_t errorMode, bool isError, const char* format,
            va_list args) {
  // The text is formatted before location() is called, because location() frees its previous
  // result and an argument may still point to it.
  char* message = format != nullptr ? gen_vasprintf(format, args) : gen_strdup("");
  const char* where = scanner->location();
  const char* text = message != nullptr ? message : "";
  if (errorMode != 0) {
    gen_message("%s: %s: %s", where, isError ? "error" : "warning", text);
  } else if (isError) {
    gen_error("%s: error: %s", where, text);
  } else {
    gen_warning("%s: warning: %s", where, text);
  }
  gen_free_hook(message);
}

}  // namespace

// With errorMode 0 this returns, so code after a call must go on with some fallback result. With
// another mode the exit hook is called once the report is out.
void simple_scanner::error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(this, errorMode, true, format, args);
  va_end(args);
  if (errorMode != 0) gen_exit_hook(1, "attribute file error");
}

void simple_scanner::warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(this, errorMode, false, format, args);
  va_end(args);
}

void simple_scanner::limit_reached(const char* format, const char* argument) {
  error(format, argument);
  lost = true;
}

// The result belongs to the scanner and is freed by the next call. List frames have no path, so
// the nearest file frame below them names the place. The end-of-source text needs an empty include
// stack and an earlier successful open; otherwise the result is the empty string.
const char* simple_scanner::location() {
  gen_free_hook(locationText);
  locationText = nullptr;
  const include_frame* frame = includeStack;
  while (frame != nullptr && frame->path == nullptr) frame = frame->outer;
  if (frame != nullptr) {
    locationText = gen_asprintf("\"%s\", line %d", frame->path, frame->line);
  } else if (includeStack == nullptr && mainFile != nullptr && at_end()) {
    locationText = gen_asprintf("\"%s\", At end of source", mainFile);
  }
  return locationText != nullptr ? locationText : "";
}

// ---------------------------------------------------------------------------
// Include stack

void simple_scanner::set_dir_macro() {
  const include_frame* frame = includeStack;
  if (frame == nullptr) return;
  // Defined anew whenever a file is entered or left, so after an include ends the macro names the
  // directory of the including file again.
  pp->define("__DIR__", frame->directory != nullptr ? frame->directory : "");
}

// List frames count as levels too: a file opened through include_many from the main file is at
// depth 3, with the main file at 1 and the list at 2.
int32_t simple_scanner::include_depth() const {
  int32_t n = 0;
  for (const include_frame* f = includeStack; f != nullptr; f = f->outer) ++n;
  return n;
}

// The quiet flag silences only the message for a file that does not open; the limits are reported
// regardless. Hitting a limit sets lost here, whereas for a file that does not open the caller
// decides, since open() just returns false.
include_frame* simple_scanner::open_include(const char* path, bool quiet) {
  if (include_depth() >= kMaxIncludeDepth) {
    // Once: a file that includes itself would otherwise report at every level.
    if (!includeLimitHit) {
      error("includes nested more than %d deep at \"%s\"", kMaxIncludeDepth,
            path != nullptr ? path : "");
    }
    includeLimitHit = true;
    lost = true;
    return nullptr;
  }
  if (path != nullptr && std::strlen(path) > kMaxIncludePath) {
    error("include path longer than %d bytes", static_cast<int32_t>(kMaxIncludePath));
    lost = true;
    return nullptr;
  }
  if (filesOpened >= kMaxIncludedFiles) {
    if (!fileLimitHit) {
      error("more than %d files included at \"%s\"", kMaxIncludedFiles, path != nullptr ? path : "");
    }
    fileLimitHit = true;
    lost = true;
    return nullptr;
  }
  FILE* file = path != nullptr ? FileAccessHooks::openFile(hooks, path, "rt") : nullptr;
  if (file != nullptr && isDirectory(file)) {
    fclose(file);
    file = nullptr;
  }
  if (file == nullptr) {
    if (!quiet) error("could not open \"%s\" ", path != nullptr ? path : "");
    return nullptr;
  }
  // Counted after a successful open, so missing files do not use up the limit, while a file
  // included twice counts twice.
  ++filesOpened;
  openedFiles->append(path);
  // The line fields start at 0 and 1 because next_line copies nextLine into line before it reads,
  // which makes the first line number 1.
  auto* frame = new include_frame{gen_strdup(path), nullptr, gen_dirname(path), file,
                                  includeStack, 0, 1};
  includeStack = frame;
  set_dir_macro();
  return frame;
}

include_frame* simple_scanner::push_include_many(const UTStringList* list) {
  // The list is cloned because pop_include erases its entries, and the caller's list may be a
  // local one, as in include_many. With the list frame on top, pop_include removes no file and
  // goes straight to the first entry.
  auto* frame = new include_frame{nullptr, UTStringList::clone(list), nullptr, nullptr,
                                  includeStack, 0, 1};
  includeStack = frame;
  return pop_include();
}

// Leaves a finished file and finds what is read next. If a list frame is then on top, its first
// entry is opened above it, so the files of a list are read one after the other; an empty list
// frame is dropped. A null result means either an empty stack or an entry that failed to open with
// its list frame still on top, and includeStack tells the two apart.
include_frame* simple_scanner::pop_include() {
  if (includeStack != nullptr && includeStack->path != nullptr) {
    include_frame* outer = includeStack->outer;
    freeFrame(includeStack);
    includeStack = outer;
  }
  include_frame* top = includeStack;
  if (top != nullptr && top->path == nullptr) {
    if (top->fileList != nullptr && top->fileList->count > 0) {
      UTString first = top->fileList->head->string;
      // Erased before the open, so an entry that fails is not tried again.
      top->fileList->erase(top->fileList->head);
      include_frame* opened = open_include(first.c_str(), false);
      if (opened == nullptr) lost = true;
      return opened;
    }
    includeStack = top->outer;
    freeFrame(top);
  }
  set_dir_macro();
  return includeStack;
}

void simple_scanner::include_many(const char* path) {
  char* dir = gen_dirname(path);
  const char* base = gen_basename(path);
  if (base == nullptr || std::strncmp(base, "*.", 2) != 0) {
    error("Unsupported format for include_torva");
    lost = true;
    gen_free_hook(dir);
    return;
  }
  gen_dir_iterator it;
  if (!gen_dir_iter(&it, dir)) {
    error("could not open directory \"%s\" ", dir != nullptr ? dir : "");
    lost = true;
    gen_dir_iter_close(&it);
    gen_free_hook(dir);
    return;
  }
  gen_dir_iter_set_options(&it, true, true, false);
  // Skipping the star leaves the extension with its dot: "*.def" filters by ".def".
  gen_dir_iter_set_extension(&it, false, base + 1);
  UTStringList files;
  while (gen_dir_iter_next(&it) != nullptr) files.append(it.full_path);
  gen_dir_iter_close(&it);
  gen_free_hook(dir);
  // A directory without matching files is no error and leaves the include stack as it was.
  if (files.count == 0) return;
  // Directories list their files in an order that differs between systems, and the order of the
  // files decides the order of the lines read.
  files.sort(false, false, UTStringList::compareStrings);
  push_include_many(&files);
}

// ---------------------------------------------------------------------------
// Lines

int32_t simple_scanner::read_logical_line(include_frame* frame) {
  // A list frame has no stream. The 0 sends next_line to pop_include, which opens the next entry
  // of the list.
  if (frame->file == nullptr) return 0;
  lineBuffer.clear();
  int32_t count = 0;
  bool lineEndRead = false;
  bool tooLong = false;
  // Every byte read counts toward the bound, the dropped NULs and the joined
  // line ends too.
  int64_t taken = 0;
  FILE* f = frame->file;
  for (;;) {
    int c = getc(f);
    if (c == EOF) {
      if (ferror(f) != 0) {
        // Not the end of the file: what follows was never read.
        error("could not read \"%s\" ", frame->path);
        lost = true;
        return 0;
      }
      // A last line without a line end still has to be delivered. If line ends were already joined
      // into it, count is above 0 as it is.
      if (!lineEndRead && !lineBuffer.empty()) count = 1;
      break;
    }
    ++taken;
    if (c == '\n' || c == '\r') {
      if (c == '\r') {
        // The byte after a lone CR belongs to the next line and is put back, while the LF of a
        // CR-LF pair is swallowed so that the pair counts as one line end.
        int d = getc(f);
        if (d != '\n' && d != EOF) ungetc(d, f);
      }
      lineEndRead = true;
      ++count;
      if (!lineBuffer.empty() && lineBuffer.back() == '\\') {
        lineBuffer.pop_back();
        continue;
      }
      break;
    }
    // With the limit at 1048576, byte 1048577 is the first one that is not stored.
    if (taken > kMaxLineLength) {
      tooLong = true;
      // The rest of a line past the bound is skipped up to its end, but a
      // NUL byte there ends the file: such a file is no text, and a run of
      // them (a device of zeros) may never reach a line end.
      if (c == 0) {
        count = 0;
        break;
      }
      continue;
    }
    if (c == 0) continue;  // NUL bytes are dropped
    lineBuffer.push_back(static_cast<char>(c));
  }
  if (tooLong) {
    error("line longer than %d bytes", kMaxLineLength);
    lost = true;
    // An overlong line is delivered as an empty one with its count intact, so the numbers of the
    // lines after it stay right.
    lineBuffer.clear();
  }
  return count;
}

// Reads until an ordinary line is ready as a pending text, or returns false when the include stack
// has run empty. It is called only when no text is pending, which is why it may overwrite the line
// buffer and recycle the tokens.
bool simple_scanner::next_line() {
  include_frame* frame = includeStack;
  if (frame == nullptr) return false;
  for (;;) {
    // Set before the read, so that messages about a joined line name the physical line it starts
    // on.
    frame->line = frame->nextLine;
    int32_t count = read_logical_line(frame);
    if (count == 0) {
      frame = pop_include();
      // A list entry that failed to open leaves the list frame on top: go on
      // with its next entry.
      if (frame == nullptr) frame = includeStack;
      if (frame == nullptr) return false;
      continue;
    }
    frame->nextLine += count;
    size_t at = 0;
    while (at < lineBuffer.size() && gen_is_blank_char(static_cast<unsigned char>(lineBuffer[at]))) ++at;
    if (at < lineBuffer.size() && lineBuffer[at] == '%') {
      // Directives reach the preprocessor inside a skipped region too, since it has to see the one
      // that ends the region.
      pp->process_directive(lineBuffer.c_str() + at);
      if (pp->is_skipping() || !pp->include_requested()) {
        frame = includeStack;
        continue;
      }
      char* path = gen_path_resolve(frame->directory, pp->include_path());
      if (pp->include_is_many()) {
        include_many(path);
      } else if (!FileAccessHooks::acceptFile(hooks, frame->path, path, include_depth())) {
        // refused: the directive is dropped
      } else if (open_include(path, false) == nullptr) {
        // Reported; the lines after the include are still read, and the
        // read as a whole counts as failed.
        lost = true;
      }
      gen_free_hook(path);
      // A successful include has put a new frame on top, and the loop goes on in that file. The
      // including frame keeps its nextLine and resumes there once the new one is popped.
      frame = includeStack;
      if (frame == nullptr) return false;
      continue;
    }
    if (pp->is_skipping()) continue;
    clear_tokens();
    // Chunk size for this line's tokens: up to 5162 bytes of line give the minimum of 16000, and a
    // line of 10000 bytes gives 30512.
    size_t room = std::max<size_t>(3 * lineBuffer.size() + 512, 16000);
    reserveHint = room;
    expansionBytes = 0;
    lineAbandoned = false;
    // The null name marks the line's own text, so the recursion check in expand_macro passes over
    // it.
    push_text(UTString(), lineBuffer.c_str());
    return true;
  }
}

// ---------------------------------------------------------------------------
// Pending texts and the token store

void simple_scanner::push_text(const UTString& macroName, const char* text) {
  pending_text* p = freeTexts;
  if (p != nullptr) {
    freeTexts = p->next;
  } else {
    p = new pending_text{};
  }
  p->macroName = macroName;
  // The text is not copied: position points into the line buffer or a macro's value, which must
  // stay unchanged until the text is popped.
  p->position = text;
  p->next = pending;
  pending = p;
  ++pendingDepth;
}

void simple_scanner::pop_text() {
  pending_text* p = pending;
  if (p == nullptr) return;
  pending = p->next;
  p->macroName.clear();
  p->next = freeTexts;
  freeTexts = p;
  --pendingDepth;
}

// Keeps the first chunk for the next line and frees the others. Tokens handed out earlier become
// invalid here.
void simple_scanner::clear_tokens() {
  for (size_t i = 1; i < chunks.size(); ++i) gen_free_hook(chunks[i]);
  if (chunks.size() > 1) {
    chunks.resize(1);
    chunkSizes.resize(1);
  }
  chunkUsed = 0;
  lastToken = nullptr;
}

const char* simple_scanner::store_token(const std::string& text) {
  size_t need = text.size() + 1;
  if (chunks.empty() || chunkSizes.back() - chunkUsed < need) {
    size_t size = std::max(need, reserveHint);
    // A single chunk with nothing used holds no live token, so it can be replaced by a larger one.
    // In the other cases a new chunk is added and the old ones stay where they are.
    if (chunks.size() == 1 && chunkUsed == 0 && chunkSizes[0] < size) {
      gen_free_hook(chunks[0]);
      chunks.clear();
      chunkSizes.clear();
    }
    chunks.push_back(static_cast<char*>(gen_calloc_hook(size, 1)));
    chunkSizes.push_back(size);
    chunkUsed = 0;
  }
  char* at = chunks.back() + chunkUsed;
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  chunkUsed += need;
  lastToken = at;
  return at;
}

// ---------------------------------------------------------------------------
// Tokens

bool simple_scanner::has_token() {
  for (;;) {
    if (pending != nullptr) {
      const char* p = pending->position;
      while (isBlank(*p)) ++p;
      // An end or a '#' finishes only the top text. If the value of M is "a # b", the line "${M}
      // c" still gives a and then c.
      if (*p == '\0' || *p == '#') {
        pop_text();
        continue;
      }
      pending->position = p;
      return true;
    }
    // During a line end probe no further line is read, so at_line_end leaves the tokens of the
    // current line valid.
    if (lineEndProbe) return false;
    if (!next_line()) return false;
  }
}

bool simple_scanner::at_line_end() {
  lineEndProbe = true;
  bool token = has_token();
  lineEndProbe = false;
  return !token;
}

// May read the next line to find out, and so may invalidate the tokens of the current one.
bool simple_scanner::at_end() { return !has_token(); }

void simple_scanner::skip_rest() {
  while (pending != nullptr) pop_text();
}

// Pushes the value of a macro as a new pending text, or with inString appends its expansion to out
// and pops it again before returning. False means nothing was added, and the caller then writes
// the name in its own way.
bool simple_scanner::expand_macro(const char* name, int32_t length, bool inString, bool report,
                                  std::string* out) {
  if (lineAbandoned) return false;
  UTString key = length > 0 ? UTString(name, length) : UTString("");
  const char* value = pp->lookup(key, report);
  if (value == nullptr) return false;
  // A macro stays on the pending stack while its value is being read, so finding the name there
  // means that the value refers back to itself.
  for (pending_text* p = pending; p != nullptr; p = p->next) {
    if (!p->macroName.isNull() && p->macroName.equals(key)) {
      error("macro recursion detected for: \"%s\"", key.c_str());
      return false;
    }
  }
  int64_t size = static_cast<int64_t>(std::strlen(value));
  // The line's own text takes one level, which leaves 999 for nested macros. The byte sum runs
  // over the whole line, because short macros that each name the next one twice would double the
  // output at every level.
  if (pendingDepth >= kMaxExpansionDepth || expansionBytes + size > kMaxExpansionBytes) {
    error(pendingDepth >= kMaxExpansionDepth ? "macro expansion nested too deeply at \"%s\""
                                             : "macro expansion of one line too long at \"%s\"",
          key.c_str());
    lost = true;
    lineAbandoned = true;
    return false;
  }
  expansionBytes += size;
  push_text(key, value);
  if (!inString) return true;

  // Inside a string: copy the value at once, expanding the names in it, so
  // that unquoting gives back its bytes with every macro name replaced.
  const char* p = value;
  while (*p != '\0' && !lineAbandoned) {
    char c = *p;
    if (is_ident_start(static_cast<unsigned char>(c))) {
      const char* end = ident_end(p);
      if (!expand_macro(p, static_cast<int32_t>(end - p), true, false, out)) {
        out->append(p, static_cast<size_t>(end - p));
      }
      p = end;
    } else if (is_digit_char(static_cast<unsigned char>(c))) {
      // A number is copied whole, so that letters within it are not looked up as macro names.
      const char* end = number_end(p);
      if (end <= p) end = p + 1;  // a bare "0x" still moves on
      out->append(p, static_cast<size_t>(end - p));
      p = end;
    } else if (c == '$' && p[1] == '{' && std::strchr(p + 2, '}') != nullptr) {
      const char* close = std::strchr(p + 2, '}');
      if (!expand_macro(p + 2, static_cast<int32_t>(close - p - 2), true, false, out)) {
        out->append(p, static_cast<size_t>(close + 1 - p));
      }
      p = close + 1;
    } else {
      int n = mb_char_length(p);
      if (n > 1) {
        out->append(p, static_cast<size_t>(n));
        p += n;
        continue;
      }
      // Characters with an escape letter are written as a backslash and that letter, because
      // unquote_token decodes the finished string later.
      int letter = escape_letter(static_cast<unsigned char>(c));
      if (letter != 0) {
        out->push_back('\\');
        out->push_back(static_cast<char>(letter));
      } else {
        out->push_back(c);
      }
      ++p;
    }
    // Checked apart from expansionBytes, since escapes make the output longer than the values it
    // came from.
    if (static_cast<int64_t>(out->size()) > kMaxExpansionBytes && !lineAbandoned) {
      error("macro expansion of one line too long at \"%s\"", key.c_str());
      lost = true;
      lineAbandoned = true;
    }
  }
  // Pop the text pushed above (deeper ones are already gone).
  pop_text();
  return true;
}

void simple_scanner::copy_string_token(std::string* out) {
  const char* p = pending->position;
  out->push_back(*p++);  // the opening quote
  while (*p != '\0' && !lineAbandoned) {
    char c = *p;
    int n = mb_char_length(p);
    if (n > 1) {
      out->append(p, static_cast<size_t>(n));
      p += n;
    } else if (c == '\\' && p[1] != '\0') {
      // The pair is copied as it stands, so an escaped quote does not end the string.
      out->append(p, 2);
      p += 2;
    } else if (c == '"') {
      out->push_back(c);
      ++p;
      break;
    } else if (c == '$' && p[1] == '{') {
      const char* close = std::strchr(p + 2, '}');
      if (close == nullptr) {
        out->push_back('$');
        ++p;
        continue;
      }
      // An unknown name in braces loses its "${" and "}" and stays as plain text, whereas an
      // unknown "$NAME" below keeps its dollar sign.
      if (!expand_macro(p + 2, static_cast<int32_t>(close - p - 2), true, true, out)) {
        out->append(p + 2, static_cast<size_t>(close - p - 2));
      }
      p = close + 1;
    } else if (c == '$' && p[1] != '\0') {
      const char* end = ident_end(p + 1);
      if (!expand_macro(p + 1, static_cast<int32_t>(end - p - 1), true, false, out)) {
        out->append(p, static_cast<size_t>(end - p));
      }
      p = end;
    } else {
      out->push_back(c);
      ++p;
    }
  }
  // Each expansion inside the string has popped its own text again, so pending is the text that
  // the string began in.
  pending->position = p;
}

const char* simple_scanner::next_token() {
  std::string token;
  for (;;) {
    // After a limit was hit the rest of the line is dropped, and the search goes on with the next
    // line.
    if (lineAbandoned) {
      skip_rest();
      lineAbandoned = false;
    }
    if (!has_token()) return nullptr;
    token.clear();
    const char* p = pending->position;
    char c = *p;
    char d = p[1];
    if (c == '"') {
      copy_string_token(&token);
      if (lineAbandoned) continue;
      return store_token(token);
    }
    if (c == '$' && d == '{') {
      const char* close = std::strchr(p + 2, '}');
      if (close == nullptr) {
        // Without a closing brace the dollar sign becomes a token of its own and the brace is read
        // next.
        pending->position = p + 1;
        return store_token("$");
      }
      // Moved past the reference before the value is pushed, so reading resumes after the brace
      // when the value is used up.
      pending->position = close + 1;
      if (expand_macro(p + 2, static_cast<int32_t>(close - p - 2), false, true, nullptr)) continue;
      if (lineAbandoned) continue;
      return store_token(std::string(p + 2, static_cast<size_t>(close - p - 2)));
    }
    const char* end;
    unsigned char u = static_cast<unsigned char>(c);
    // With path tokens a slash joins names: "a/b" is one token instead of three. A leading slash
    // is still a token by itself.
    if (pathTokens && (is_ident_char(u))) {
      end = p;
      while (is_ident_char(static_cast<unsigned char>(*end)) || *end == '/') ++end;
    } else if (is_ident_start(u)) {
      end = ident_end(p);
    } else if (is_digit_char(u)) {
      end = number_end(p);
      if (end <= p) end = p + 1;  // a number token always takes at least its digit
    } else {
      end = p + 1;
      // Only these pairs are joined: "+=" and "&&" are one token, while "==" and "<=" come out as
      // two.
      bool doubled = (c == '&' || c == '+' || c == '-' || c == '|') && d == c;
      bool assign = (c == '&' || c == '+' || c == '-' || c == '|' || c == '%' || c == '*' ||
                     c == '/' || c == '^') &&
                    d == '=';
      if (doubled || assign) end = p + 2;
    }
    pending->position = end;
    return store_token(std::string(p, static_cast<size_t>(end - p)));
  }
}

bool simple_scanner::accept(const char* literal) {
  if (!has_token()) return false;
  size_t n = std::strlen(literal);
  // Compares raw text, not tokens: the literal "in" also matches the start of "int", and a macro
  // reference ahead is not expanded first.
  if (std::strncmp(pending->position, literal, n) != 0) return false;
  pending->position += n;
  return true;
}

int simple_scanner::accept_either(const char* a, const char* b) {
  // The first literal wins, so if one is the beginning of the other the longer one has to be
  // passed as a.
  if (accept(a)) return 1;
  if (accept(b)) return 2;
  return 0;
}

// Null means either that the literal is next, still unread, or that the input has ended; at_end
// tells which.
const char* simple_scanner::next_token_unless(const char* literal) {
  if (has_token() && std::strncmp(pending->position, literal, std::strlen(literal)) == 0) {
    return nullptr;
  }
  return next_token();
}

const char* simple_scanner::next_token_unless_either(const char* a, const char* b) {
  if (has_token() && (std::strncmp(pending->position, a, std::strlen(a)) == 0 ||
                      std::strncmp(pending->position, b, std::strlen(b)) == 0)) {
    return nullptr;
  }
  return next_token();
}

const char* simple_scanner::next_raw_until(const char* delimiter) {
  // Takes the text as written, without expanding macros or stopping at '#' further on. The
  // delimiter stays unread, and if it comes first the result is an empty token.
  if (!has_token()) return nullptr;
  const char* p = pending->position;
  const char* at = delimiter != nullptr && delimiter[0] != '\0' ? std::strstr(p, delimiter) : nullptr;
  // Without the delimiter the rest of the text is taken.
  const char* end = at != nullptr ? at : p + std::strlen(p);
  pending->position = end;
  return store_token(std::string(p, static_cast<size_t>(end - p)));
}

const char* simple_scanner::next_raw_until_unless(const char* delimiter, const char* literal) {
  if (has_token() && std::strncmp(pending->position, literal, std::strlen(literal)) == 0) {
    return nullptr;
  }
  return next_raw_until(delimiter);
}

const char* simple_scanner::rest_of_text() {
  if (!has_token()) return nullptr;
  const char* p = pending->position;
  pending->position = p + std::strlen(p);
  // Points into the pending text itself, not the token store, so unquote_token does not accept it.
  return p;
}

// The token is consumed even when it does not match.
bool simple_scanner::expect(const char* literal) {
  const char* token = next_token();
  if (token != nullptr && std::strcmp(token, literal) == 0) return true;
  error("expected \"%s\", got \"%s\"", literal, token != nullptr ? token : "");
  return false;
}

// A result of 0 can be a number that was read or the failure value; only the reported error tells
// them apart.
uint32_t simple_scanner::expect_number() {
  const char* token = next_token();
  if (token != nullptr && is_digit_char(static_cast<unsigned char>(token[0]))) {
    return static_cast<uint32_t>(parse_number(token, nullptr));
  }
  error("expected a number, got \"%s\"", token != nullptr ? token : "");
  return 0;
}

char* simple_scanner::unquote_token(const char* token) {
  // Decoding overwrites the stored token, so it is limited to the latest one and has to be done
  // before another token is stored.
  if (token == nullptr || token != lastToken || token[0] != '"') return nullptr;
  char* text = const_cast<char*>(token);
  decode_quoted(text, text);
  return text;
}

bool simple_scanner::open(const char* path) {
  // One scanner reads one main file: mainFile stays set after the end, so a second call is
  // refused.
  if (mainFile != nullptr || includeStack != nullptr) return false;
  if (open_include(path, true) == nullptr) return false;
  mainFile = gen_strdup(path);
  return true;
}
