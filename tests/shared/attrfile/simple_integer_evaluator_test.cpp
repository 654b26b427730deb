/*
 * Checks an evaluator whose values are unsigned 64-bit integers, both on fixed tables and on
 * random expressions compared with g++. A fake client answers names and function calls and logs
 * what it was asked, while a capture collects the messages; the tests then compare values, logs
 * and messages. Several tests run one evaluator repeatedly, so they also check that a failed run
 * leaves nothing behind for the next.
 */
#include "shared/attrfile/simple_integer_evaluator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "attrfile_test_util.h"
#include "support/temp_dir.h"
#include "support/test_os.h"

namespace {

using attrfile_test::texts;
using testing::ElementsAre;

// Answers names from a map and records every question.
class FakeClient : public ut_simple_integer_evaluator_client_interface {
 public:
  std::map<std::string, std::string> values;
  std::vector<std::string> asked;
  std::vector<std::string> calls;
  uint64_t functionResult = 5;

  const char* get_value(const char* name, bool skip) override {
    // Logged before the search, so names without a value show up in asked too. Null means unknown,
    // while "" means known but empty; the returned pointer stays good as long as the map entry is
    // not changed.
    asked.push_back(name);
    auto it = values.find(name);
    return it != values.end() ? it->second.c_str() : nullptr;
  }
  uint64_t function_value(const char* name, int32_t count, char** texts, bool skip) override {
    std::string call = std::string(name) + "(";
    for (int32_t i = 0; i < count; ++i) call += (i ? "|" : "") + std::string(texts[i]);
    call += skip ? ") skip" : ")";
    calls.push_back(call);
    return functionResult;
  }
};

struct Case {
  const char* expression;
  uint64_t value;
  std::vector<std::string> messages;
};

TEST(IntegerEvaluator, Table) {
  const std::string near = "3:parse error: near: ";
  // Worked rows: 8 - 2 - 1 is 8 - (2 - 1) = 7, and 16 >> 2 >> 1 is 16 >> 1 = 8. -(1<2) is the
  // largest 64-bit value, which is not below 1, hence 0. In 6 & 3 | 8 ^ 1 the parts are 2 and 9,
  // giving 11. The K suffix multiplies by 1024 and must be a capital. Rows that report a parse
  // error also yield 0.
  const Case cases[] = {
      {"8 - 2 - 1", 7, {}},  // equal precedences group to the right
      {"16 >> 2 >> 1", 8, {}},
      {"2 * 3 + 4", 10, {}},
      {"1 + 2 * 3", 7, {}},
      {"-1", ~0ull, {}},
      {"-1 > 0", 1, {}},
      {"1 << 64", 1, {}},
      {"1, 2", 2, {}},
      {"-(1<2) < (3<4)", 0, {}},  // unsigned throughout, comparisons included
      {"!0 + !5", 1, {}},
      {"!=", 0, {near + "\"!=\""}},
      {"6 & 3 | 8 ^ 1", 11, {}},
      {"1 ? 2 : 3", 2, {}},
      {"0 ? 2 : 3", 3, {}},
      {"4K", 4096, {}},
      {"0x10", 16, {}},
      {"1k", 0, {near + "\"1k\""}},
      {"3 / 2", 0, {near + "\"3 / 2\""}},
      {"", 0, {near + "\"\""}},
      {"(1", 0, {near + "\"(1\""}},
      {"((1 + (2", 0, {near + "\" (2\""}},  // one report: the innermost failure
      {"1 )", 1, {}},
      {"2 * ", 0, {near + "\" \""}},  // the text from where the operand began
      {"\"s\"", 0, {near + "\"\"s\"\""}},
      {"1 = 1", 0, {near + "\"1 = 1\""}},
      {"2 <= 2 && 3 >= 4 || 5 != 5", 0, {}},
      {"0xFFFFFFFFFFFFFFFF * 3", 0xFFFFFFFFFFFFFFFDull, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    FakeClient client;
    simple_integer_evaluator evaluator(&client);
    MessageSinkCapture capture;
    EXPECT_EQ(evaluator.evaluate(c.expression, false), c.value);
    EXPECT_EQ(texts(capture), c.messages);
  }
}

TEST(IntegerEvaluator, NamesAndSkipping) {
  // The asked list proves which names were looked up: the branch not taken and the right side of a
  // decided && or || are not asked for, and with skip nothing is. SUM * 3 gives 6 because the
  // value 1 + 1 is worked out first to 2; pasted in as text it would give 1 + 1 * 3 = 4. Empty and
  // unknown names count as 0 without a message.
  struct NameCase {
    const char* expression;
    bool skip;
    uint64_t value;
    std::vector<std::string> asked;
  } cases[] = {
      {"0 ? A : B", false, 2, {"B"}},
      {"1 ? A : B", false, 1, {"A"}},
      {"0 && A", false, 0, {}},
      {"1 || A", false, 1, {}},
      {"A", true, 0, {}},
      {"TWOK", false, 2048, {"TWOK"}},
      {"SUM * 3", false, 6, {"SUM"}},
      {"EMPTY + 1", false, 1, {"EMPTY"}},
      {"NOPE + 1", false, 1, {"NOPE"}},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.expression);
    FakeClient client;
    client.values = {{"A", "1"}, {"B", "2"}, {"TWOK", "2K"}, {"SUM", "1 + 1"}, {"EMPTY", ""}};
    simple_integer_evaluator evaluator(&client);
    MessageSinkCapture capture;
    EXPECT_EQ(evaluator.evaluate(c.expression, c.skip), c.value);
    EXPECT_EQ(client.asked, c.asked);
    EXPECT_TRUE(capture.messages().empty());
  }
}

TEST(IntegerEvaluator, SelfReferenceIsReported) {
  FakeClient client;
  // A names itself directly, while B and C name each other, so detection has to follow the whole
  // chain of values.
  client.values = {{"A", "A + 1"}, {"B", "C"}, {"C", "B * 2"}};
  simple_integer_evaluator evaluator(&client);
  MessageSinkCapture capture;
  EXPECT_EQ(evaluator.evaluate("A", false), 0u);
  EXPECT_THAT(texts(capture), testing::Contains("3:parse error: infinite recursion"));
  capture.clear();
  EXPECT_EQ(evaluator.evaluate("B", false), 0u);
  EXPECT_THAT(texts(capture), testing::Contains("3:parse error: infinite recursion"));
}

TEST(IntegerEvaluator, FunctionCalls) {
  // Numbers reach the client as signed decimal text: 0x10 becomes 16, 1K becomes 1024 and the
  // all-ones value becomes -1. A skipped call still goes to the client, with skip set, and its
  // result is used. Twelve arguments pass; with thirteen the client is not called and the value is
  // 0. The messages field holds a count, not texts.
  struct CallCase {
    const char* expression;
    bool skip;
    uint64_t value;
    std::vector<std::string> calls;
    size_t messages;
  } cases[] = {
      {"f(a b)", false, 5, {"f(a|b)"}, 0},
      {"f()", false, 5, {"f()"}, 0},
      {"f(0x10, 1K, 0xFFFFFFFFFFFFFFFF)", false, 5, {"f(16|1024|-1)"}, 0},
      {"f(\"a\\tb\")", false, 5, {"f(a\tb)"}, 0},
      {"f(x)", true, 5, {"f(x) skip"}, 0},
      {"f(1,)", false, 0, {}, 1},
      {"f(1+2)", false, 0, {}, 1},
      {"f(1 2 3 4 5 6 7 8 9 10 11 12)", false, 5, {"f(1|2|3|4|5|6|7|8|9|10|11|12)"}, 0},
      {"f(1 2 3 4 5 6 7 8 9 10 11 12 13)", false, 0, {}, 2},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.expression);
    FakeClient client;
    simple_integer_evaluator evaluator(&client);
    MessageSinkCapture capture;
    EXPECT_EQ(evaluator.evaluate(c.expression, c.skip), c.value);
    EXPECT_EQ(client.calls, c.calls);
    EXPECT_EQ(capture.messages().size(), c.messages) << testing::PrintToString(texts(capture));
  }
  FakeClient client;
  simple_integer_evaluator evaluator(&client);
  MessageSinkCapture capture;
  evaluator.evaluate("f(1 2 3 4 5 6 7 8 9 10 11 12 13)", false);
  EXPECT_EQ(texts(capture)[0], "3:parse error: too many arguments");
}

TEST(IntegerEvaluator, DeepNestingEndsWithAMessage) {
  FakeClient client;
  simple_integer_evaluator evaluator(&client);
  // 100,000 open parentheses could overflow the stack of a recursive parser without a bound.
  // Exactly one message is expected, not one for each level given up.
  std::string deep(100000, '(');
  deep += "1";
  deep += std::string(100000, ')');
  MessageSinkCapture capture;
  EXPECT_EQ(evaluator.evaluate(deep.c_str(), false), 0u);
  EXPECT_TRUE(evaluator.limit_hit());
  EXPECT_THAT(texts(capture), ElementsAre("3:parse error: expression nested too deeply"));
  // Prefix operators nest without any parenthesis, so they need a bound as well. The last call,
  // ((1)), shows that the limit flag is cleared for a new expression.
  std::string prefixes(100000, '-');
  prefixes += "1";
  EXPECT_EQ(evaluator.evaluate(prefixes.c_str(), false), 0u);
  EXPECT_TRUE(evaluator.limit_hit());
  EXPECT_EQ(evaluator.evaluate("((1))", false), 1u);
  EXPECT_FALSE(evaluator.limit_hit());
}

// Each name's value names the one before twice, so the values double at each
// step: the evaluation must give up instead of taking exponential time. The
// client stops answering after a million questions, so a fault shows as a
// count instead of a hang.
TEST(IntegerEvaluator, RepeatedMacroValuesEndWithAMessage) {
  class CappedClient : public FakeClient {
   public:
    const char* get_value(const char* name, bool skip) override {
      // Past the cap the question is answered with null and not logged, so asked stops growing at
      // 1,000,001, just enough to fail the check against 1,000,000.
      return asked.size() > 1000000 ? nullptr : FakeClient::get_value(name, skip);
    }
  } client;
  client.values["A0"] = "1";
  // A1 is A0 + A0 = 2, A2 is 4, and An is 2 to the power n. Fully expanded, A40 would take more
  // than 2^40 lookups, while A10 takes 2047 and gives 1024.
  for (int i = 1; i <= 40; ++i) {
    std::string before = "A" + std::to_string(i - 1);
    client.values["A" + std::to_string(i)] = before + " + " + before;
  }
  simple_integer_evaluator evaluator(&client);
  MessageSinkCapture capture;
  EXPECT_EQ(evaluator.evaluate("A40", false), 0u);
  EXPECT_TRUE(evaluator.limit_hit());
  EXPECT_LE(client.asked.size(), 1000000u);
  EXPECT_THAT(texts(capture), ElementsAre("3:parse error: expression expands too many macros"));
  client.asked.clear();
  EXPECT_EQ(evaluator.evaluate("A10", false), 1024u);  // a fair number of values still works
  EXPECT_FALSE(evaluator.limit_hit());
}

// Random fully parenthesised expressions checked against the compiler's
// preprocessor. Every literal is unsigned 64-bit there (ULL), and every
// comparison or logical result is lifted to it with 0ULL + (...), since here
// all values are unsigned 64-bit.
class OracleGenerator {
 public:
  explicit OracleGenerator(uint64_t seed) : rng(seed) {}

  void expression(int depth, std::string* ours, std::string* c) {
    // 0 and 1 give a literal, 2 a unary operator, 3 a conditional and 4 to 9 a binary operator. At
    // depth 0 a literal is forced, which ends the recursion.
    uint32_t pick = depth <= 0 ? 0 : rng() % 10;
    if (pick < 2) {
      literal(ours, c);
      return;
    }
    if (pick == 2) {
      static const char* const kUnary[] = {"-", "!", "+"};
      const char* op = kUnary[rng() % 3];
      std::string a, ac;
      expression(depth - 1, &a, &ac);
      *ours = std::string("(") + op + a + ")";
      *c = op[0] == '!' ? "(0ULL + (!" + ac + "))" : std::string("(") + op + ac + ")";
      return;
    }
    if (pick == 3) {
      std::string a, ac, b, bc, d, dc;
      expression(depth - 1, &a, &ac);
      expression(depth - 1, &b, &bc);
      expression(depth - 1, &d, &dc);
      *ours = "(" + a + " ? " + b + " : " + d + ")";
      *c = "(" + ac + " ? " + bc + " : " + dc + ")";
      return;
    }
    static const char* const kBinary[] = {"+",  "-",  "*",  "&",  "|",  "^",  "<<", ">>",
                                          "==", "!=", "<",  "<=", ">",  ">=", "&&", "||"};
    std::string op = kBinary[rng() % 16];
    std::string a, ac, b, bc;
    expression(depth - 1, &a, &ac);
    if (op == "<<" || op == ">>") {
      // Shift counts stay within 0 to 63 because shifting a 64-bit value by 64 or more is
      // undefined in C++, which would leave nothing to compare with.
      uint32_t count = rng() % 64;
      b = std::to_string(count);
      bc = b + "ULL";
    } else {
      expression(depth - 1, &b, &bc);
    }
    *ours = "(" + a + " " + op + " " + b + ")";
    // The preprocessor gives comparisons a signed result. Unlifted, -(1 < 2) would be a signed -1
    // there, and a later comparison or right shift could differ from the unsigned one here.
    bool boolean = op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" ||
                   op == ">=" || op == "&&" || op == "||";
    std::string inner = "(" + ac + " " + op + " " + bc + ")";
    *c = boolean ? "(0ULL + " + inner + ")" : inner;
  }

 private:
  void literal(std::string* ours, std::string* c) {
    uint64_t v;
    // Mixes single digits, values up to 99,999, full-width values and the four largest ones, so
    // that sums and products can wrap around.
    switch (rng() % 4) {
      case 0: v = rng() % 10; break;
      case 1: v = rng() % 100000; break;
      case 2: v = rng(); break;
      default: v = ~0ull - rng() % 4; break;
    }
    char text[32];
    std::snprintf(text, sizeof text, rng() % 2 ? "%llu" : "0x%llx",
                  static_cast<unsigned long long>(v));
    *ours = text;
    *c = std::string(text) + "ULL";
  }

  std::mt19937_64 rng;
};

TEST(IntegerEvaluator, AgreesWithTheCompilersPreprocessor) {
  if (test_support::is_windows()) GTEST_SKIP() << "no C++ compiler to compare with on this platform";
  if (std::system("g++ --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "g++ is not installed";
  test_support::TempDir dir;
  OracleGenerator generator(20261226);
  FakeClient client;
  simple_integer_evaluator evaluator(&client);
  std::vector<std::string> expressions;
  std::ostringstream source;
  MessageSinkCapture capture;
  for (int i = 0; i < 600; ++i) {
    std::string ours, c;
    generator.expression(1 + i % 6, &ours, &c);
    uint64_t value = evaluator.evaluate(ours.c_str(), false);
    expressions.push_back(ours);
    char expected[32];
    std::snprintf(expected, sizeof expected, "0x%llxULL", static_cast<unsigned long long>(value));
    // The condition holds when the preprocessor's value differs from the evaluator's, and the
    // #error then carries the index of the expression. g++ goes on after an #error, so one run can
    // collect several mismatches.
    source << "#if " << c << " != " << expected << "\n#error mismatch " << i << "\n#endif\n";
  }
  EXPECT_TRUE(capture.messages().empty());
  std::string input = dir.write_file("oracle.cpp", source.str());
  std::string errors = dir.join("errors.txt");
  int status = std::system(("g++ -E -P -x c++ '" + input + "' -o /dev/null 2>'" + errors + "'").c_str());
  std::string report = test_support::read_file(errors);
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("mismatch ");
    if (at == std::string::npos) continue;
    int index = std::atoi(line.c_str() + at + 9);
    ADD_FAILURE() << "differs from the compiler: " << expressions[static_cast<size_t>(index)];
  }
  // Catches g++ failures that name no mismatch, such as a rejected expression.
  EXPECT_EQ(status, 0) << report;
}

}  // namespace
