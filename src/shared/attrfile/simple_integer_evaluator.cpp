/*
 * Evaluates an integer expression in unsigned 64-bit arithmetic, asking a client for macro values
 * and function results. Parsing is by precedence: evaluate resets the state of a run and enters
 * parse_expression, where parse_at reads one operand and parse_operators then folds in the
 * operators after it, both recursing with the lowest precedence the inner level may take. Tokens
 * are scanned from the text on demand, and the cursor alone holds the position. The skip flag
 * travels down with the recursion, so an undecided branch is still parsed but its macros are not
 * looked up. Once limitHit is set, the whole run unwinds with 0.
 */
#include "shared/attrfile/simple_integer_evaluator.h"

#include <array>
#include <cstring>
#include <iterator>
#include <string_view>

#include "shared/attrfile/attr_text.h"
#include "shared/gen_format.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/libcxxutil/ut_stringlist.h"

namespace {

enum Kind : int32_t {
  kEnd,
  kName,
  kString,
  kNumber,
  kOpen,
  kClose,
  kComma,
  kColon,
  kQuestion,
  kOrOr,
  kAndAnd,
  kOr,
  kXor,
  kAnd,
  kCompare,
  kShift,
  kAdditive,
  kTimes,
  kNot,
  kBad,
};

constexpr int32_t kMaxArguments = 12;

// The operators with their precedences. The rows of one first byte stand
// together, a two-character spelling before the one-character spelling it
// begins with, so that the first row that matches is the longest match. A
// comparison holds the results of comparing left with right (-1, 0, 1) that
// make it true; the flag marks the minus of the additive operators and the
// left shift.
struct Operator {
  std::string_view spelling;
  int32_t kind;
  int32_t precedence;
  int32_t codeLow = 0;
  int32_t codeHigh = 0;
  bool flag = false;
};

constexpr Operator kOperators[] = {
    {"(", kOpen, 0},
    {")", kClose, 0},
    {",", kComma, 1},
    {":", kColon, 2},
    {"?", kQuestion, 2},
    {"||", kOrOr, 3},
    {"|", kOr, 5},
    {"&&", kAndAnd, 4},
    {"&", kAnd, 7},
    {"^", kXor, 6},
    {"==", kCompare, 8},
    {"!=", kCompare, 8, -1, 1},
    {"!", kNot, 14},
    {"<<", kShift, 10, 0, 0, true},
    {"<=", kCompare, 9, -1, 0},
    {"<", kCompare, 9, -1, -1},
    {">>", kShift, 10},
    {">=", kCompare, 9, 1, 0},
    {">", kCompare, 9, 1, 1},
    {"+", kAdditive, 11},
    {"-", kAdditive, 11, 0, 0, true},
    {"*", kTimes, 12},
};
constexpr int32_t kOperatorCount = static_cast<int32_t>(std::size(kOperators));

// For each byte, the first row of the operators it begins; -1 for none.
constexpr std::array<int8_t, 256> kFirstRow = [] {
  std::array<int8_t, 256> first{};
  first.fill(-1);
  // Walking from the last row to the first leaves the lowest row of each byte in place. For '<'
  // the rows "<", "<=" and "<<" are written in that order, so the search starts at "<<".
  for (int32_t row = kOperatorCount - 1; row >= 0; --row) {
    first[static_cast<unsigned char>(kOperators[row].spelling[0])] = static_cast<int8_t>(row);
  }
  return first;
}();

// The operator whose spelling begins the text, or none.
const Operator* findOperator(const char* text) {
  // The scan ends where the first byte changes. For "<5" it passes "<<" and "<=", whose second
  // characters differ, and takes "<". A lone '=' fails on "==" and leaves the loop at "!=", giving
  // no operator.
  for (int32_t row = kFirstRow[static_cast<unsigned char>(text[0])];
       row >= 0 && row < kOperatorCount && kOperators[row].spelling[0] == text[0]; ++row) {
    const Operator& op = kOperators[row];
    if (op.spelling.size() == 1 || op.spelling[1] == text[1]) return &op;
  }
  return nullptr;
}

}  // namespace

// One scanned token, which owns its text. Copying is disabled because two tokens with one text
// would free it twice, and refilling a token frees the old text, so borrowed pointers to it end
// there.
struct simple_integer_evaluator::expr_token {
  int32_t kind = kEnd;
  int32_t precedence = 0;
  char* text = nullptr;    // name, decoded string
  uint64_t number = 0;
  int32_t codeLow = 0;     // comparison codes
  int32_t codeHigh = 0;
  bool flag = false;       // minus for additive, left for shifts

  expr_token() = default;
  expr_token(const expr_token&) = delete;
  expr_token& operator=(const expr_token&) = delete;
  ~expr_token() { gen_free_hook(text); }
  void reset() {
    gen_free_hook(text);
    text = nullptr;
    kind = kEnd;
    precedence = 0;
    number = 0;
    codeLow = codeHigh = 0;
    flag = false;
  }
  bool isArgument() const { return kind == kName || kind == kString || kind == kNumber; }
};

simple_integer_evaluator::simple_integer_evaluator(
    ut_simple_integer_evaluator_client_interface* evaluatorClient)
    : client(evaluatorClient) {}

// Scans one token and moves the cursor past it, except for kBad, where the cursor stays at the
// offending byte. The result is false only at the end of the text.
bool simple_integer_evaluator::next_expr_token(const char** cursor, expr_token* token) {
  token->reset();
  const char* p = skip_blanks(*cursor);
  char c = *p;
  if (c == '\0') {
    token->kind = kEnd;
  } else if (is_ident_start(static_cast<unsigned char>(c))) {
    token->kind = kName;
    token->text = copy_ident(p, &p);
  } else if (c == '"') {
    token->kind = kString;
    token->text = copy_unquoted(p, &p);
  } else if (is_digit_char(static_cast<unsigned char>(c))) {
    token->kind = kNumber;
    const char* end;
    token->number = parse_sized_number(p, &end);
    p = end > p ? end : p + 1;  // a number always takes its first digit
  } else if (const Operator* op = findOperator(p)) {
    token->kind = op->kind;
    token->precedence = op->precedence;
    token->codeLow = op->codeLow;
    token->codeHigh = op->codeHigh;
    token->flag = op->flag;
    p += op->spelling.size();
  } else {
    token->kind = kBad;  // a lone '=' or any other byte; the cursor stays
  }
  *cursor = p;
  return token->kind != kEnd;
}

// The cursor is passed by value, so the caller's position does not move and the same token must be
// read again with next_expr_token to consume it.
bool simple_integer_evaluator::peek_expr_token(const char* cursor, expr_token* token) {
  return next_expr_token(&cursor, token);
}

// Prints the rest of the expression from position on. Only the first call in a run prints, since
// one mistake can make several enclosing levels fail in turn.
void simple_integer_evaluator::report_near(const char* position) {
  if (reported) return;
  reported = true;
  gen_error("parse error: near: \"%s\"", position != nullptr ? position : "");
}

uint64_t simple_integer_evaluator::evaluate(const char* text, bool skip) {
  UTStringList list;
  depth = 0;
  macroValues = 0;
  limitHit = false;
  reported = false;
  const char* cursor = text != nullptr ? text : "";
  return parse_expression(&cursor, 0, &list, skip);
}

// Every recursion passes through here, so depth counts the nesting of parentheses, operators and
// macro values together. limitHit is never cleared on the way out, which makes each enclosing
// level return 0 as well.
uint64_t simple_integer_evaluator::parse_expression(const char** cursor, int32_t lowest,
                                                    UTStringList* list, bool skip) {
  if (limitHit) return 0;
  if (depth >= kMaxDepth) {
    gen_error("parse error: expression nested too deeply");
    limitHit = true;
    return 0;
  }
  ++depth;
  uint64_t value = parse_at(cursor, lowest, list, skip);
  --depth;
  return limitHit ? 0 : value;
}

// Arguments are single names, strings or numbers, not expressions: f(-1) fails because the minus
// is an operator. Names are passed by their spelling, without looking up their macro values. The
// name fname is borrowed from the caller's token, so this method scans with a token of its own.
uint64_t simple_integer_evaluator::call_function(const char** cursor, const char* fname,
                                                 const char* errorPosition, UTStringList* list,
                                                 bool skip, bool* failed) {
  expr_token token;
  next_expr_token(cursor, &token);  // the "("
  // The extra slot keeps a null after the last text even with all 12 arguments used.
  char* texts[kMaxArguments + 1] = {};
  int32_t count = 0;
  bool ok = true;
  peek_expr_token(*cursor, &token);
  if (token.kind == kClose) {
    next_expr_token(cursor, &token);
  } else {
    for (;;) {
      const char* before = *cursor;
      next_expr_token(cursor, &token);
      if (!token.isArgument()) {
        *cursor = before;
        ok = false;
        break;
      }
      if (count == kMaxArguments) {
        gen_error("parse error: too many arguments");
        *cursor = before;
        ok = false;
        break;
      }
      if (token.kind == kNumber) {
        // Numbers are handed over as signed decimal, so values from 2^63 up are printed as
        // negative.
        texts[count++] = gen_asprintf("%I64d", static_cast<int64_t>(token.number));
      } else {
        texts[count++] = gen_strdup(token.text != nullptr ? token.text : "");
      }
      peek_expr_token(*cursor, &token);
      if (token.kind == kClose) {
        next_expr_token(cursor, &token);
        break;
      }
      if (token.kind == kComma) {
        before = *cursor;
        next_expr_token(cursor, &token);
        peek_expr_token(*cursor, &token);
        // A comma must be followed by another argument, so f(a,) fails.
        if (!token.isArgument()) {
          ok = false;
          break;
        }
        continue;
      }
      // The comma is optional: f(a b) passes two arguments, like f(a, b).
      if (token.isArgument()) continue;
      ok = false;
      break;
    }
  }
  uint64_t value = 0;
  if (ok) {
    // The client is called even when skip is set and is told so through the last argument. The
    // texts are freed right after the call, so it must not keep them.
    value = client->function_value(fname, count, texts, skip);
  } else {
    report_near(errorPosition);
    *failed = true;
  }
  for (int32_t i = 0; i < count; ++i) gen_free_hook(texts[i]);
  return value;
}

uint64_t simple_integer_evaluator::parse_at(const char** cursor, int32_t lowest,
                                            UTStringList* list, bool skip) {
  const char* errorPosition = *cursor;
  bool failed = false;
  uint64_t value = parse_operand(cursor, list, skip, &failed);
  if (failed || limitHit) return 0;
  return parse_operators(cursor, lowest, value, errorPosition, list, skip);
}

uint64_t simple_integer_evaluator::parse_operand(const char** cursor, UTStringList* list,
                                                 bool skip, bool* failed) {
  const char* errorPosition = *cursor;
  expr_token token;
  next_expr_token(cursor, &token);
  switch (token.kind) {
    case kOpen: {
      // Parentheses start again at precedence 0, so even a comma operator is allowed inside.
      uint64_t value = parse_expression(cursor, 0, list, skip);
      if (limitHit) return 0;
      expr_token close;
      peek_expr_token(*cursor, &close);
      if (close.kind != kClose) break;
      next_expr_token(cursor, &close);
      return value;
    }
    case kNumber:
      return token.number;
    case kName: {
      expr_token open;
      peek_expr_token(*cursor, &open);
      if (open.kind == kOpen) {
        return call_function(cursor, token.text, errorPosition, list, skip, failed);
      }
      // In a skipped branch a macro is not expanded, so its text can neither raise errors nor
      // count towards the limits.
      if (skip) return 0;
      return macro_value(token.text, errorPosition, list, failed);
    }
    case kAdditive: {
      bool minus = token.flag;
      // Level 13 is above every binary operator, so the sign takes just its operand: in -2 * 3 the
      // inner call stops at "*" (12) and returns 2. Negation wraps, so -1 is 2^64 - 1.
      uint64_t value = parse_expression(cursor, 13, list, skip);
      return minus ? 0 - value : value;
    }
    case kNot:
      return parse_expression(cursor, 14, list, skip) == 0 ? 1 : 0;
    default:
      *cursor = errorPosition;  // the offending token stays unread
      break;
  }
  report_near(errorPosition);
  *failed = true;
  return 0;
}

// An undefined or empty macro counts as 0, and a text that is wholly one number is returned at
// once. Other texts are evaluated as expressions, and list holds those now being expanded. With A
// defined as B and B as A, evaluating A puts "B" and then "A" on the list and stops when "B" comes
// up again.
uint64_t simple_integer_evaluator::macro_value(const char* name, const char* errorPosition,
                                               UTStringList* list, bool* failed) {
  const char* text = client->get_value(name, false);
  if (text == nullptr || text[0] == '\0') return 0;
  const char* end;
  uint64_t number = parse_sized_number(text, &end);
  if (end != text && *end == '\0') return number;
  if (list->find(text) != nullptr) {
    gen_error("parse error: infinite recursion");
    report_near(errorPosition);
    *failed = true;
    return 0;
  }
  // The list stops cycles but not growth: if each macro names the next one twice, 20 levels
  // already mean about a million expansions. This count bounds the total for the run.
  if (++macroValues > kMaxMacroValues) {
    gen_error("parse error: expression expands too many macros");
    limitHit = true;
    return 0;
  }
  list->prepend(text);
  // The nested parse reads the client's text in place, so that text must stay valid until it
  // returns.
  const char* inner = text;
  uint64_t value = parse_expression(&inner, 0, list, false);
  // Nested expansions have removed their own entries by now, so the head is the text added above.
  list->erase(list->head);
  return value;
}

// Folds operators into value until one binds more weakly than lowest, which is left unread for the
// enclosing level. In 2 * 3 + 1 the right side of "*" is parsed at 12, stops at "+" (11) with 3,
// and this loop then computes 6 + 1.
uint64_t simple_integer_evaluator::parse_operators(const char** cursor, int32_t lowest,
                                                   uint64_t value, const char* errorPosition,
                                                   UTStringList* list, bool skip) {
  for (;;) {
    expr_token op;
    peek_expr_token(*cursor, &op);
    switch (op.kind) {
      case kEnd:
      case kClose:
      case kColon:
        return value;
      // Two operands in a row, as in "1 2", have no operator between them.
      case kBad:
      case kName:
      case kString:
      case kNumber:
      case kOpen:
        report_near(errorPosition);
        return 0;
      default:
        break;
    }
    int32_t precedence = op.precedence;
    if (precedence < lowest) return value;
    // What the left side decides leaves the right side unevaluated.
    bool rightSkip = skip;
    if (!skip) {
      if (op.kind == kQuestion || op.kind == kAndAnd) rightSkip = value == 0;
      if (op.kind == kOrOr) rightSkip = value != 0;
    }
    // Later errors are reported from this operator on, not from the start of the operand.
    errorPosition = *cursor;
    next_expr_token(cursor, &op);
    uint64_t right = parse_expression(cursor, precedence, list, rightSkip);
    if (limitHit) return 0;
    if (op.kind != kQuestion) {
      value = apply_operator(op, value, right);
      continue;
    }
    expr_token colon;
    peek_expr_token(*cursor, &colon);
    if (colon.kind != kColon) {
      report_near(errorPosition);
      return 0;
    }
    next_expr_token(cursor, &colon);
    // Level 2 lets the last arm hold another conditional: 0 ? 1 : 0 ? 2 : 3 parses "0 ? 2 : 3"
    // here and gives 3. This arm is skipped when the condition was true.
    uint64_t other = parse_expression(cursor, 2, list, skip || value != 0);
    if (limitHit) return 0;
    value = value != 0 ? right : other;
  }
}

uint64_t simple_integer_evaluator::apply_operator(const expr_token& op, uint64_t left,
                                                  uint64_t right) {
  switch (op.kind) {
    case kComma:
      return right;
    case kOrOr:
      return (left != 0 || right != 0) ? 1 : 0;
    case kAndAnd:
      return (left != 0 && right != 0) ? 1 : 0;
    case kOr:
      return left | right;
    case kXor:
      return left ^ right;
    case kAnd:
      return left & right;
    case kCompare: {
      // The comparison is unsigned, so -1 ranks above 1. For 3 <= 5, c is -1 and matches the codes
      // -1 and 0, giving 1; operators with a single accepted result hold it in both codes.
      int32_t c = left == right ? 0 : left < right ? -1 : 1;
      return (c == op.codeLow || c == op.codeHigh) ? 1 : 0;
    }
    case kShift:
      // Shifting a 64-bit value by 64 or more is undefined in C++, so only the low six bits of the
      // count are used: 1 << 65 gives 2.
      return op.flag ? left << (right & 63) : left >> (right & 63);
    case kAdditive:
      return op.flag ? left - right : left + right;
    case kTimes:
      return left * right;
    default:
      return left;
  }
}
