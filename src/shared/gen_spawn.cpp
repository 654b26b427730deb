#include "shared/gen_spawn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/gen_dir.h"
#include "shared/gen_format.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/gen_readfile.h"
#include "shared/gen_spawn_os.h"
#include "shared/gen_tempname.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"

constinit int gen_quote_ampersand = 1;

namespace {

constinit int hide_console = 0;

constexpr int32_t kMaxWaitHandles = 64;
constexpr uint32_t kDetachedProcess = 8;
constexpr const char* kRemoveAtatFile = "-remove_atatfile";
// Exclusive creation of an "@@" file tries this many fresh names before giving up.
constexpr int kAtatNameAttempts = 100;

// Texts of expanded argument files: their lines are the entries of the
// vectors handed out, so they stay for the life of the process.
constinit char** kept_texts = nullptr;
constinit int32_t kept_text_count = 0;

void keep_text(char* text) {
  kept_texts = static_cast<char**>(
      gen_realloc_array(kept_texts, static_cast<uint64_t>(kept_text_count) + 1, sizeof(char*)));
  kept_texts[kept_text_count++] = text;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A growing text from the allocation hooks.
class TextBuilder {
 public:
  ~TextBuilder() { gen_free_hook(data_); }
  void put(char c) {
    reserve(1);
    data_[length_++] = c;
  }
  void put(const char* text, size_t n) {
    reserve(n);
    std::memcpy(data_ + length_, text, n);
    length_ += n;
  }
  void put(const char* text) { put(text, std::strlen(text)); }
  void put_repeated(char c, size_t n) {
    reserve(n);
    std::memset(data_ + length_, c, n);
    length_ += n;
  }
  size_t length() const { return length_; }
  // Hands the text over to the caller.
  char* release() {
    reserve(0);
    data_[length_] = '\0';
    char* text = data_;
    data_ = nullptr;
    length_ = capacity_ = 0;
    return text;
  }

 private:
  void reserve(size_t more) {
    if (length_ + more + 1 <= capacity_) return;
    size_t capacity = capacity_ < 64 ? 64 : capacity_;
    while (capacity < length_ + more + 1) capacity *= 2;
    data_ = static_cast<char*>(gen_realloc_array(data_, capacity, 1));
    capacity_ = capacity;
  }

  char* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// The C runtime's quoting of one argument: the text between double quotes,
// where a run of n backslashes before a double quote becomes 2n + 1
// backslashes and the quote, and a run before the closing quote 2n.
void put_runtime_quoted(TextBuilder& out, const char* arg) {
  out.put('"');
  for (const char* p = arg; *p != '\0';) {
    size_t backslashes = 0;
    while (p[backslashes] == '\\') ++backslashes;
    const char next = p[backslashes];
    if (next == '"') {
      out.put_repeated('\\', 2 * backslashes + 1);
      out.put('"');
      p += backslashes + 1;
    } else if (next == '\0') {
      out.put_repeated('\\', 2 * backslashes);
      p += backslashes;
    } else {
      out.put_repeated('\\', backslashes);
      out.put(next);
      p += backslashes + 1;
    }
  }
  out.put('"');
}

bool needs_runtime_quotes(const char* arg, bool quote_ampersand) {
  if (arg[0] == '\0') return true;
  for (const char* p = arg; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '"') return true;
    if (*p == '&' && quote_ampersand) return true;
  }
  return false;
}

// The command interpreter expands '%' even inside quotes and ends the
// command at a line end; no quoting makes those safe.
bool unsafe_for_interpreter(const char* arg) { return std::strpbrk(arg, "%\r\n") != nullptr; }

// Characters that make the command interpreter split or redirect a batch
// file's arguments unless they stand inside double quotes.
bool needs_interpreter_quotes(const char* arg) {
  return arg[0] == '\0' || std::strpbrk(arg, " \t\"&|<>^(),;=!") != nullptr;
}

// A batch-file argument between double quotes, an inner double quote doubled
// so that the interpreter's quote state stays in step.
void put_interpreter_quoted(TextBuilder& out, const char* arg) {
  out.put('"');
  for (const char* p = arg; *p != '\0'; ++p) {
    if (*p == '"') out.put('"');
    out.put(*p);
  }
  out.put('"');
}

// name with ".exe" when it has none (Windows rules only); a new string.
char* with_program_suffix(const char* name, bool windows_rules) {
  if (name == nullptr) return nullptr;
  if (windows_rules && gen_get_extension(name) == nullptr) return gen_add_extension(name, ".exe");
  return gen_strdup(name);
}

bool has_text(const char* s) { return s != nullptr && s[0] != '\0'; }

bool is_batch_file(const char* name) { return gen_has_extension(name, "bat") || gen_has_extension(name, "cmd"); }

}  // namespace

// Quoting.

int32_t gen_count_double_quotes(const char* s) {
  int32_t count = 0;
  for (; s != nullptr && *s != '\0'; ++s) {
    if (*s == '"') ++count;
  }
  return count;
}

char* gen_quote_arg(const char* arg) {
  if (arg == nullptr) return nullptr;
  if (arg[0] == '\0') return gen_strdup("");
  TextBuilder out;
  put_runtime_quoted(out, arg);
  return out.release();
}

char* gen_convert_single_quotes(const char* command) {
  if (command == nullptr) return nullptr;
  TextBuilder out;
  bool in_single = false;
  bool in_double = false;
  for (const char* p = command; *p != '\0'; ++p) {
    const char c = *p;
    if (c == '\\' && p[1] != '\0') {
      out.put(p, 2);
      ++p;
    } else if (c == '\'' && !in_double) {
      out.put('"');
      in_single = !in_single;
    } else if (c == '"' && in_single) {
      out.put("\\\"", 2);
    } else if (c == '"') {
      out.put('"');
      in_double = !in_double;
    } else {
      out.put(c);
    }
  }
  return out.release();
}

char* gen_build_argv_command_line(const char* program, const char* const* argv, bool windows_rules,
                                  const char* comspec, bool quote_ampersand,
                                  char** application_out) {
  if (application_out != nullptr) *application_out = nullptr;
  if (argv == nullptr || argv[0] == nullptr) return nullptr;
  // What starts is the program, or entry 0 when there is none. The system
  // runs a batch file through the interpreter whatever it is asked to run,
  // and the interpreter does not read the C runtime's quoting: a batch file
  // always goes through the interpreter here, with its quoting.
  const char* started = program != nullptr ? program : argv[0];
  const bool batch = windows_rules && is_batch_file(started);
  // No interpreter to quote for: the batch file is not started at all.
  if (batch && !has_text(comspec)) return nullptr;
  // Entry 0 is read back up to the next double quote, without escapes.
  if (std::strchr(argv[0], '"') != nullptr || (batch && std::strchr(started, '"') != nullptr)) return nullptr;
  for (int32_t i = 0; batch && argv[i] != nullptr; ++i) {
    if (unsafe_for_interpreter(argv[i])) return nullptr;
  }
  // The interpreter runs the line's first word: the batch file itself.
  char* name = with_program_suffix(batch ? started : argv[0], windows_rules);
  TextBuilder line;
  if (batch) {
    // The interpreter drops the first and the last double quote of what
    // follows "/c" when there are more than two; this outer pair is what it drops.
    line.put(comspec);
    line.put(" /c \"");
  }
  line.put('"');
  line.put(name);
  line.put('"');
  gen_free_hook(name);
  for (int32_t i = 1; argv[i] != nullptr; ++i) {
    line.put(' ');
    const char* arg = argv[i];
    if (batch) {
      if (needs_interpreter_quotes(arg)) {
        put_interpreter_quoted(line, arg);
      } else {
        line.put(arg);
      }
    } else if (needs_runtime_quotes(arg, quote_ampersand)) {
      put_runtime_quoted(line, arg);
    } else {
      line.put(arg);
    }
  }
  if (batch) line.put('"');
  if (application_out != nullptr) {
    *application_out = batch ? gen_strdup(comspec) : with_program_suffix(program, windows_rules);
  }
  return line.release();
}

bool gen_parse_spawn_command(const char* command, bool windows_rules, const char* comspec,
                             char** line_out, char** directory_out) {
  *line_out = nullptr;
  *directory_out = nullptr;
  if (command == nullptr) return false;
  while (is_blank(*command)) ++command;
  if (*command == '\0') return false;
  char* converted = gen_convert_single_quotes(command);
  const char* text = converted;
  char* directory = nullptr;
  if (std::strncmp(command, "cd ", 3) == 0) {
    // The directory and the command after the ';' are read from the text as
    // written, so that a quoted directory keeps its backslashes.
    const char* start = command + 3;
    while (is_blank(*start)) ++start;
    const char* semicolon = std::strchr(start, ';');
    const char* rest = semicolon != nullptr ? semicolon + 1 : nullptr;
    while (rest != nullptr && is_blank(*rest)) ++rest;
    if (rest == nullptr || *rest == '\0') {
      gen_free_hook(converted);
      return false;
    }
    const char* end = semicolon;
    while (end > start && is_blank(end[-1])) --end;
    directory = gen_strndup(start, end - start);
    if (directory[0] == '"' || directory[0] == '\'') {
      char* stripped = gen_strip_quotes(directory);
      gen_free_hook(directory);
      directory = stripped;
    }
    text = rest;
  }
  // The program word, and where the rest of the command begins.
  char* word = nullptr;
  const char* rest = nullptr;
  bool quoted = false;
  if (text[0] == '"') {
    const char* close = std::strchr(text + 1, '"');
    if (close == nullptr) {
      gen_free_hook(directory);
      gen_free_hook(converted);
      return false;
    }
    word = gen_strndup(text + 1, close - (text + 1));
    rest = close + 1;
    while (*rest != '\0' && !is_blank(*rest)) ++rest;
    quoted = true;
  } else {
    rest = text;
    while (*rest != '\0' && !is_blank(*rest)) ++rest;
    word = gen_strndup(text, rest - text);
  }
  const bool batch = windows_rules && gen_has_extension(word, "bat");
  char* program = with_program_suffix(word, windows_rules);
  gen_free_hook(word);
  TextBuilder line;
  if (batch && has_text(comspec)) {
    line.put(comspec);
    line.put(" /c ");
  }
  if (quoted) line.put('"');
  line.put(program);
  if (quoted) line.put('"');
  line.put(rest);
  gen_free_hook(program);
  gen_free_hook(converted);
  *line_out = line.release();
  *directory_out = directory;
  return true;
}

// The Microsoft C runtime's reading of a command line: the program name runs
// to the first blank outside double quotes, quotes only grouping; in the
// arguments, 2n backslashes and a quote give n backslashes and toggle the
// quoting, 2n + 1 backslashes and a quote give n backslashes and a literal
// quote, other backslashes are literal, and "" inside quotes is one quote.
char** gen_split_windows_command_line(const char* line, int32_t* argc_out) {
  if (argc_out != nullptr) *argc_out = 0;
  if (line == nullptr) return nullptr;
  char** argv = static_cast<char**>(gen_calloc_hook(1, sizeof(char*)));
  int32_t argc = 0;
  // Each new argument takes the null slot and gets a new one after it.
  auto push = [&](char* text) {
    argv = static_cast<char**>(gen_realloc_array(argv, static_cast<uint64_t>(argc) + 2, sizeof(char*)));
    argv[argc++] = text;
    argv[argc] = nullptr;
  };
  const char* p = line;
  while (is_blank(*p)) ++p;
  TextBuilder arg;
  if (*p != '\0') {
    bool in_quotes = false;
    for (; *p != '\0' && (in_quotes || !is_blank(*p)); ++p) {
      if (*p == '"') {
        in_quotes = !in_quotes;
      } else {
        arg.put(*p);
      }
    }
    push(arg.release());
  }
  for (;;) {
    while (is_blank(*p)) ++p;
    if (*p == '\0') break;
    bool in_quotes = false;
    while (*p != '\0' && (in_quotes || !is_blank(*p))) {
      size_t backslashes = 0;
      while (p[backslashes] == '\\') ++backslashes;
      if (p[backslashes] == '"') {
        arg.put_repeated('\\', backslashes / 2);
        p += backslashes;
        if (backslashes % 2 == 1) {
          arg.put('"');
          ++p;
        } else if (in_quotes && p[1] == '"') {
          arg.put('"');
          p += 2;
        } else {
          in_quotes = !in_quotes;
          ++p;
        }
      } else if (backslashes > 0) {
        arg.put_repeated('\\', backslashes);
        p += backslashes;
      } else {
        arg.put(*p);
        ++p;
      }
    }
    push(arg.release());
  }
  if (argc_out != nullptr) *argc_out = argc;
  return argv;
}

void gen_free_argv(char** argv) {
  if (argv == nullptr) return;
  for (char** p = argv; *p != nullptr; ++p) gen_free_hook(*p);
  gen_free_hook(argv);
}

// Starting.

int gen_create_process(const char* application, const char* command_line, const char* directory,
                       int32_t* handle_out, intptr_t std_in, intptr_t std_out, intptr_t std_err,
                       uint32_t creation_flags, const char* environment) {
  int32_t handle = 0;
  int result = 0;
  if (command_line != nullptr || application != nullptr) {
    const intptr_t handles[3] = {std_in, std_out, std_err};
    const bool use_std_handles = std_in != -1 || std_out != -1 || std_err != -1;
    result = gen_os_create_process(application, command_line, directory, &handle, handles,
                                   use_std_handles, creation_flags, environment,
                                   hide_console != 0);
  }
  if (handle_out != nullptr) *handle_out = result ? handle : 0;
  return result ? 1 : 0;
}

int gen_spawn_command(const char* command, int32_t* handle_out, intptr_t std_in,
                      intptr_t std_out, intptr_t std_err, uint32_t creation_flags) {
  if (handle_out != nullptr) *handle_out = 0;
  char* line = nullptr;
  char* directory = nullptr;
  const char* comspec = gen_os_spawn_windows_rules ? gen_getenv("COMSPEC", nullptr) : nullptr;
  if (!gen_parse_spawn_command(command, gen_os_spawn_windows_rules, comspec, &line, &directory)) {
    return 0;
  }
  const int result = gen_create_process(nullptr, line, directory, handle_out, std_in, std_out,
                                        std_err, creation_flags, nullptr);
  gen_free_hook(line);
  gen_free_hook(directory);
  return result;
}

char* gen_system_command_interpreter() {
  if (const char* root = std::getenv("SYSTEMROOT")) return gen_asprintf("%s\\system32\\cmd.exe", root);
  if (const char* windir = std::getenv("WINDIR")) return gen_asprintf("%s\\system32\\cmd.exe", windir);
  return gen_strdup("C:\\windows\\system32\\cmd.exe");
}

int gen_spawn_argv(const char* program, const char* const* argv, const char* directory,
                   int32_t* handle_out, intptr_t std_in, intptr_t std_out, intptr_t std_err,
                   uint32_t creation_flags, const char* environment) {
  if (handle_out != nullptr) *handle_out = 0;
  char* application = nullptr;
  char* comspec = nullptr;
  if (gen_os_spawn_windows_rules) {
    const char* named = gen_getenv("COMSPEC", nullptr);
    comspec = named != nullptr ? gen_strdup(named) : gen_system_command_interpreter();
  }
  char* line = gen_build_argv_command_line(program, argv, gen_os_spawn_windows_rules, comspec,
                                           gen_quote_ampersand != 0, &application);
  gen_free_hook(comspec);
  if (line == nullptr) return 0;
  const int result = gen_create_process(application, line, directory, handle_out, std_in, std_out,
                                        std_err, creation_flags, environment);
  gen_free_hook(line);
  gen_free_hook(application);
  return result;
}

int gen_spawn_argv_in_dir(const char* program, const char* const* argv, const char* directory,
                          int32_t* handle_out, intptr_t std_in, intptr_t std_out,
                          intptr_t std_err, uint32_t creation_flags) {
  return gen_spawn_argv(program, argv, directory, handle_out, std_in, std_out, std_err,
                        creation_flags, nullptr);
}

int gen_spawn_argv_simple(const char* program, const char* const* argv, int32_t* handle_out,
                          intptr_t std_in, intptr_t std_out, intptr_t std_err,
                          uint32_t creation_flags) {
  return gen_spawn_argv(program, argv, nullptr, handle_out, std_in, std_out, std_err,
                        creation_flags, nullptr);
}

int gen_spawn_program(const char* program, int32_t* handle_out, intptr_t std_in,
                      intptr_t std_out, intptr_t std_err, uint32_t creation_flags) {
  const char* argv[] = {program, nullptr};
  return gen_spawn_argv_simple(program, argv, handle_out, std_in, std_out, std_err,
                               creation_flags);
}

// Starting and waiting.

int gen_run_command_to_file(const char* command, const char* output_file) {
  intptr_t file = -1;
  if (output_file != nullptr) {
    file = gen_os_open_output_file(output_file);
    if (file == -1) return -1;
  }
  const uint32_t flags = gen_os_has_console() ? 0 : kDetachedProcess;
  int32_t handle = 0;
  int status = -1;
  if (gen_spawn_command(command, &handle, -1, output_file != nullptr ? file : gen_os_std_handle(1),
                        gen_os_std_handle(2), flags)) {
    status = gen_os_wait_and_release(handle);
  }
  if (file != -1) gen_os_close_handle(file);
  return status;
}

int gen_spawn_cmdline(const char* command_line, const char* mode) {
  if (command_line == nullptr) return -1;
  const bool quiet = mode != nullptr && std::strchr(mode, 'q') != nullptr;
  intptr_t handles[3] = {-1, -1, -1};
  if (!quiet) {
    for (int i = 0; i < 3; ++i) handles[i] = gen_os_std_handle(i);
  }
  const uint32_t flags = gen_os_has_console() ? 0 : kDetachedProcess;
  std::fflush(stdout);
  std::fflush(stderr);
  int32_t handle = 0;
  if (!gen_os_create_process(nullptr, command_line, nullptr, &handle, handles, true, flags, nullptr,
                             false)) {
    return -1;
  }
  return gen_os_wait_and_release(handle);
}

int gen_spawn_cmdline_default(const char* command_line) { return gen_spawn_cmdline(command_line, ""); }

int32_t gen_wait_processes(int32_t* exit_code_out, bool wait_all, uint32_t timeout_ms,
                           const int32_t* handles, int32_t count) {
  if (handles == nullptr || count < 1 || count > kMaxWaitHandles) return -1;
  for (int32_t i = 0; i < count; ++i) {
    // 0 is no process, and -1 would be this process itself on Windows.
    if (handles[i] <= 0) return -1;
  }
  return gen_os_wait_processes(exit_code_out, wait_all, timeout_ms, handles, count);
}

int gen_execvp_quoted(const char* program, const char* const* argv) {
  if (program == nullptr || program[0] == '\0' || argv == nullptr) return -1;
  return gen_os_execvp(program, argv);
}

int gen_set_hide_console(int value) {
  const int old = hide_console;
  hide_console = value;
  return old;
}

int gen_get_hide_console() { return hide_console; }

void gen_set_cpu_time_limit(uint64_t seconds) { gen_os_set_cpu_time_limit(seconds); }

// Argument files.

char** gen_expand_atat_arg(const char* file, char** argv, int32_t* index, int32_t* count) {
  if (file == nullptr || argv == nullptr || index == nullptr || count == nullptr) return nullptr;
  const int32_t at = *index;
  const int32_t old_count = *count;
  if (at < 0 || at >= old_count) return nullptr;
  char* text = nullptr;
  int32_t size = 0;
  if (gen_read_file(file, &text, &size) != 0 || text == nullptr) return nullptr;
  // Every line end becomes a terminator; a run of them ends one line.
  for (int32_t i = 0; i < size; ++i) {
    if (text[i] == '\n' || text[i] == '\r') text[i] = '\0';
  }
  int32_t lines = 0;
  for (int32_t i = 0; i < size;) {
    while (i < size && text[i] == '\0') ++i;
    if (i >= size) break;
    ++lines;
    while (i < size && text[i] != '\0') ++i;
  }
  char** out = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(old_count) + lines + 1,
                                                   sizeof(char*)));
  int32_t n = 0;
  bool remove_file = false;
  auto add = [&](char* entry) {
    if (std::strcmp(entry, kRemoveAtatFile) == 0) {
      remove_file = true;
    } else {
      out[n++] = entry;
    }
  };
  for (int32_t i = 0; i < at; ++i) add(argv[i]);
  const int32_t before = n;
  for (int32_t i = 0; i < size;) {
    while (i < size && text[i] == '\0') ++i;
    if (i >= size) break;
    char* line = text + i;
    while (i < size && text[i] != '\0') ++i;
    while (*line != '\0' && gen_isspace(static_cast<unsigned char>(*line))) ++line;
    if (*line != '\0') add(line);
  }
  const int32_t inserted = n - before;
  for (int32_t i = at + 1; i < old_count; ++i) add(argv[i]);
  out[n] = nullptr;
  // The lines live in the text; with none kept nothing refers to it.
  if (inserted == 0) {
    gen_free_hook(text);
  } else {
    keep_text(text);
  }
  if (remove_file) gen_delete_file(file);
  *index = before + inserted - 1;
  *count = n;
  return out;
}

char** gen_expand_atat_args(char** argv, int32_t count, int32_t* new_count) {
  int32_t total = count;
  char** current = argv;
  for (int32_t position = 1; current != nullptr && position < total; ++position) {
    const char* entry = current[position];
    if (entry == nullptr || std::strncmp(entry, "@@", 2) != 0) continue;
    int32_t index = position;
    int32_t expanded_count = total;
    char** expanded = gen_expand_atat_arg(entry + 2, current, &index, &expanded_count);
    if (expanded == nullptr) continue;
    if (current != argv) gen_free_hook(current);
    current = expanded;
    total = expanded_count;
    position = index;  // continue after the inserted lines
  }
  if (new_count != nullptr) *new_count = total;
  return current;
}

intptr_t gen_write_atat_file(char** argv, int32_t limit) {
  if (argv == nullptr || argv[0] == nullptr) return limit;  // nothing to move, no room to write
  int64_t total = 0;
  for (char** p = argv; *p != nullptr; ++p) total += static_cast<int64_t>(std::strlen(*p)) + 1;
  if (total < limit) return limit;
  char* name = nullptr;
  FILE* stream = nullptr;
  for (int attempt = 0; stream == nullptr && attempt < kAtatNameAttempts; ++attempt) {
    gen_free_hook(name);
    name = gen_temp_name(nullptr, nullptr, 0, "tmp");
    if (name == nullptr) {
      gen_error_exit(1, "Can't even make a name for @@file\n");
      return limit;
    }
    stream = gen_os_create_exclusive_text(name);
    if (stream == nullptr && errno != EEXIST) break;
  }
  if (stream == nullptr) {
    gen_error_exit(1, "Can't open %s for writing\n", name);
    gen_free_hook(name);
    return limit;
  }
  std::fputs(kRemoveAtatFile, stream);
  std::fputc('\n', stream);
  for (char** p = argv; *p != nullptr; ++p) {
    std::fputs(*p, stream);
    std::fputc('\n', stream);
  }
  std::fclose(stream);
  char* arg = gen_strcat2("@@", name);
  gen_free_hook(name);
  argv[0] = arg;
  argv[1] = nullptr;
  return reinterpret_cast<intptr_t>(arg);
}
