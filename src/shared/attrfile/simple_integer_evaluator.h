// Integer expressions of the '%if', '%elif' and '%eval' directives, computed
// as unsigned 64-bit values by precedence climbing. Operators of equal
// precedence group to the right (8 - 2 - 1 is 7). Names and function calls
// are answered by the client; in skip mode no name is looked up. Messages go
// out as errors without a location and never stop the evaluation.
#pragma once

#include <cstdint>

class UTStringList;

class ut_simple_integer_evaluator_client_interface {
 public:
  // The value text of a name, or null.
  virtual const char* get_value(const char* name, bool skip) = 0;
  virtual uint64_t function_value(const char* name, int32_t count, char** texts, bool skip) = 0;

 protected:
  ~ut_simple_integer_evaluator_client_interface() = default;
};

class simple_integer_evaluator {
 public:
  // Deepest nesting of parentheses, operands and macro values in one
  // evaluation; deeper input is reported instead of exhausting the stack.
  static constexpr int32_t kMaxDepth = 1000;
  // Most macro values that one evaluation parses as expressions; names whose
  // values repeat each other would otherwise take exponential time.
  static constexpr int32_t kMaxMacroValues = 100000;

  explicit simple_integer_evaluator(ut_simple_integer_evaluator_client_interface* client);

  uint64_t evaluate(const char* text, bool skip);
  // Whether the last evaluation gave up at a limit.
  bool limit_hit() const { return limitHit; }

  uint64_t parse_expression(const char** cursor, int32_t lowest, UTStringList* list, bool skip);

 private:
  struct expr_token;
  bool next_expr_token(const char** cursor, expr_token* token);
  bool peek_expr_token(const char* cursor, expr_token* token);
  // One level of precedence climbing: an operand, then the operators of at
  // least the lowest precedence that follow it.
  uint64_t parse_at(const char** cursor, int32_t lowest, UTStringList* list, bool skip);
  // A number, a name, a call, a parenthesised expression or a unary operator
  // with its operand; failed is set when it was reported.
  uint64_t parse_operand(const char** cursor, UTStringList* list, bool skip, bool* failed);
  // A name's value: its number, or its text parsed as an expression.
  uint64_t macro_value(const char* name, const char* errorPosition, UTStringList* list,
                       bool* failed);
  // Applies to value each following operator of at least the lowest
  // precedence, with its right side (and the alternative of a '?').
  uint64_t parse_operators(const char** cursor, int32_t lowest, uint64_t value,
                           const char* errorPosition, UTStringList* list, bool skip);
  static uint64_t apply_operator(const expr_token& op, uint64_t left, uint64_t right);
  uint64_t call_function(const char** cursor, const char* name, const char* errorPosition,
                         UTStringList* list, bool skip, bool* failed);
  void report_near(const char* position);

  ut_simple_integer_evaluator_client_interface* client;
  int32_t depth = 0;
  int32_t macroValues = 0;
  bool limitHit = false;
  // One report per evaluation: each unclosed level would otherwise report
  // the rest of the text again, a message flood from one long line.
  bool reported = false;
};
