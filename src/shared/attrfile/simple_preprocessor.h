// The directive lines of attribute files (first non-blank character '%'):
// conditional regions (if, ifdef, elif, else, endif), definitions (define,
// eval, undef), messages (info, echo, warning, error) and include requests
// (include, include_many) whose file names are rewritten with the directory
// macros. Owns the table of the file's own definitions and answers every
// macro lookup: own table, then the outer table, then the file-access hooks.
// Supplies the built-in functions of expressions. Messages go out as errors
// without a location and never stop the reading.
#pragma once

#include <cstdint>
#include <string>

#include "shared/attrfile/simple_integer_evaluator.h"
#include "shared/libcxxutil/ut_string.h"

class macro_table;
struct FileAccessHooks;

class ut_simple_preprocessor_interface {
 public:
  virtual ~ut_simple_preprocessor_interface() = default;
  virtual void define(const char* name, const char* value) = 0;
  virtual bool process_directive(const char* line) = 0;
  virtual bool is_skipping() const = 0;
  virtual bool include_requested() const = 0;
  virtual bool include_is_many() const = 0;
  virtual const char* include_path() const = 0;
  virtual const char* lookup(const char* name, bool report) = 0;
  virtual const char* lookup(const UTString& name, bool report) = 0;
  virtual macro_table* own_macros() const = 0;
};

struct if_frame {
  bool condition;
  bool active;
  bool taken;
  bool elseSeen;
  if_frame* outer;
  UTString line;

  static void set_condition(if_frame* frame, bool c);
};

class simple_preprocessor : public ut_simple_preprocessor_interface,
                            public ut_simple_integer_evaluator_client_interface {
 public:
  simple_preprocessor(char directiveChar, macro_table* outer, const FileAccessHooks* hooks);
  ~simple_preprocessor() override;
  simple_preprocessor(const simple_preprocessor&) = delete;
  simple_preprocessor& operator=(const simple_preprocessor&) = delete;

  void define(const char* name, const char* value) override;
  bool process_directive(const char* line) override;
  bool is_skipping() const override;
  bool include_requested() const override { return includeRequested; }
  bool include_is_many() const override { return includeIsMany; }
  const char* include_path() const override { return includePath; }
  const char* lookup(const char* name, bool report) override;
  const char* lookup(const UTString& name, bool report) override;
  macro_table* own_macros() const override { return ownMacros; }

  const char* get_value(const char* name, bool skip) override;
  uint64_t function_value(const char* name, int32_t count, char** texts, bool skip) override;

  // Takes the text over and returns a new one with the directory macros and
  // ${NAME} references replaced.
  char* substitute_path(char* text);

  // Whether a conditional region is still open, and whether input was lost
  // to a limit (an expression nested too deeply, a self-referencing file
  // name); the reader reports either as a failed read.
  bool has_open_region() const { return ifFrames != nullptr; }
  bool lost_input() const { return lostInput; }

  // Longest file name that the rewriting may produce.
  static constexpr int32_t kMaxPathLength = 1 << 20;
  // Deepest chain of references, and most replacements, in one file name.
  static constexpr int32_t kMaxPathNesting = 64;
  static constexpr int32_t kMaxPathRounds = 10000;

 private:
  void push_if(bool c, const char* line);
  void elif_branch(bool c);
  void else_branch();
  void endif_branch();
  bool elif_skip() const;
  void check_no_tokens(const char* text);

  // Directives: a table of names and handlers, one handler per directive.
  struct directive_line;
  struct directive;
  static const directive* find_directive(const std::string& name);
  bool illegal_directive(const directive_line& d);
  bool include_directive(const directive_line& d);
  bool if_directive(const directive_line& d);
  bool ifdef_directive(const directive_line& d);
  bool elif_directive(const directive_line& d);
  bool else_directive(const directive_line& d);
  bool endif_directive(const directive_line& d);
  bool define_directive(const directive_line& d);
  bool eval_directive(const directive_line& d);
  bool undef_directive(const directive_line& d);
  bool info_directive(const directive_line& d);
  bool warning_directive(const directive_line& d);
  bool error_directive(const directive_line& d);
  // An evaluation whose limit, when hit, counts as lost input.
  uint64_t evaluate(const char* text, bool skip);
  // The identifier at the start of text (a new text); anything after it is
  // reported.
  char* take_ident(const std::string& text);
  char* substitute_path_at(char* text, int32_t level, struct ActiveName* active);

  char directiveChar;
  bool includeRequested = false;
  bool includeIsMany = false;
  char* includePath = nullptr;
  if_frame* ifFrames = nullptr;
  simple_integer_evaluator* evaluator;
  const FileAccessHooks* hooks;
  macro_table* ownMacros;
  macro_table* outerMacros;
  bool lostInput = false;
};
