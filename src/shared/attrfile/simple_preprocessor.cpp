/*
 * Handles one directive line at a time: process_directive cuts the line into a name and a rest,
 * finds the handler in a table and runs it. A handler changes the stack of conditional regions,
 * the file's own macro table or the include request that the reader picks up after the call.
 * Conditions go to the evaluator, which calls back into this object for names and built-in
 * functions, so both see the same macros. File names take a separate path through a recursive
 * rewriting with limits on depth, rounds and length. A limit that is hit sets lostInput, which
 * stays set for the life of the object.
 */
#include "shared/attrfile/simple_preprocessor.h"

#include <cstring>
#include <string>

#include "shared/attrfile/attr_text.h"
#include "shared/attrfile/file_access_hooks.h"
#include "shared/attrfile/macro_table.h"
#include "shared/gen_format.h"
#include "shared/gen_number.h"
#include "shared/gen_progdir.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indconfig.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

// The names whose values are being rewritten into a file name, innermost first.
struct ActiveName {
  // Points at a string in the stack frame of the rewriting call, so an entry is valid only while
  // the nested call it was made for runs.
  const std::string* name;
  ActiveName* outer;
};

namespace {

// Replaces every occurrence of pattern; the scan goes on after each inserted
// replacement, so a replacement is never scanned again. The result is built
// in one pass and may not grow beyond limit: false, with the text unchanged,
// when it would (many references to a long value would otherwise take
// memory and time without bound).
bool replace_all(std::string* text, const char* pattern, const char* replacement, size_t limit) {
  // Callers pass the value of an undefined macro straight in, so a null replacement leaves the
  // text as it is. An empty pattern would match at the same spot again and again.
  if (pattern == nullptr || replacement == nullptr || pattern[0] == '\0') return true;
  size_t n = std::strlen(pattern);
  size_t at = text->find(pattern, 0, n);
  if (at == std::string::npos) return true;
  std::string out;
  size_t from = 0;
  // With "a${X}b${X}" and "yy", the first match at 1 gives "ayy" and from 5, the second at 6 gives
  // "ayybyy" and from 10.
  for (; at != std::string::npos; at = text->find(pattern, from, n)) {
    out.append(*text, from, at - from);
    out.append(replacement);
    from = at + n;
    // Checked in each round, so the result overshoots the limit by at most one gap and one
    // replacement before it is dropped.
    if (out.size() > limit) return false;
  }
  out.append(*text, from, std::string::npos);
  if (out.size() > limit) return false;
  text->swap(out);
  return true;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

uint64_t read_number(const char* text) {
  return text != nullptr ? gen_strtoull(text, nullptr, 0) : 0;
}

// The name and the value of a define or eval: the value ends before a '#'
// comment; name, blanks, value.
std::string split_definition(const std::string& rest, std::string* valueOut) {
  // The comment is cut off a copy before the name is read, so a comment right after the name
  // cannot end up in the value. The copy must outlive the last use of end, which points into it.
  std::string cut = rest;
  const char* stop = find_comment_start(cut.c_str());
  cut.resize(static_cast<size_t>(stop - cut.c_str()));
  const char* end;
  char* ident = copy_ident(skip_blanks(cut.c_str()), &end);
  std::string defined(ident);
  gen_free_hook(ident);
  *valueOut = skip_blanks(end);
  return defined;
}

}  // namespace

// A region is active only if the regions around it are too, while taken remembers that some branch
// was chosen. In a skipped region a true condition gives condition and taken true but active
// false. The stored active stays right because only the top frame is ever changed, so the frames
// below hold still.
void if_frame::set_condition(if_frame* frame, bool c) {
  frame->condition = c;
  frame->active = c && (frame->outer == nullptr || frame->outer->active);
  frame->taken = frame->taken || c;
}

simple_preprocessor::simple_preprocessor(char directive, macro_table* outer,
                                         const FileAccessHooks* fileHooks)
    : directiveChar(directive),
      evaluator(new simple_integer_evaluator(this)),
      hooks(fileHooks),
      ownMacros(new macro_table()),
      outerMacros(outer) {}

// Only the innermost open region is named, though all frames are freed. The outer table and the
// hooks are borrowed and left alone.
simple_preprocessor::~simple_preprocessor() {
  if (ifFrames != nullptr) {
    gen_error("unclosed if or ifdef, opened on line:\n\t\"%s\".", ifFrames->line.c_str());
  }
  while (ifFrames != nullptr) {
    if_frame* outer = ifFrames->outer;
    delete ifFrames;
    ifFrames = outer;
  }
  delete evaluator;
  macro_table::destroy(ownMacros, true);
  gen_free_hook(includePath);
}

// Writes to the own table only. As lookup asks that table first, a definition hides one of the
// same name in the outer table without changing it.
void simple_preprocessor::define(const char* name, const char* value) {
  ownMacros->set(name, value, false);
}

// The top frame is enough, since its active flag already includes every outer region.
bool simple_preprocessor::is_skipping() const { return ifFrames != nullptr && !ifFrames->active; }

const char* simple_preprocessor::lookup(const char* name, bool report) {
  return lookup(UTString(name), report);
}

// Only null passes the search on, so a name with an empty value counts as found. Callers do not
// own the returned text and must not free it.
const char* simple_preprocessor::lookup(const UTString& name, bool report) {
  const char* value = ownMacros->lookup_string(name);
  if (value == nullptr && outerMacros != nullptr) value = outerMacros->lookup_string(name);
  if (value == nullptr && hooks != nullptr && FileAccessHooks::isDefined(hooks, name.c_str())) {
    value = FileAccessHooks::getValue(hooks, name.c_str());
  }
  if (value == nullptr && report) gen_error("macro not defined(%s) ...", name.c_str());
  return value;
}

const char* simple_preprocessor::get_value(const char* name, bool skip) {
  return lookup(name, !skip);
}

// ---------------------------------------------------------------------------
// Conditional regions

void simple_preprocessor::push_if(bool c, const char* line) {
  // The frame is linked to its outer region before set_condition runs, because active is computed
  // from there. All flags start false so that taken reflects the first condition alone.
  auto* frame = new if_frame{false, false, false, false, ifFrames, UTString(line)};
  ifFrames = frame;
  if_frame::set_condition(frame, c);
}

// At most one branch of a region is chosen: for conditions 0, 1, 1 the second sets taken, and the
// third becomes false.
void simple_preprocessor::elif_branch(bool c) {
  if (ifFrames == nullptr) {
    gen_error("unexpected directive: elif");
    return;
  }
  if_frame::set_condition(ifFrames, c && !ifFrames->taken);
}

void simple_preprocessor::else_branch() {
  if (ifFrames == nullptr || ifFrames->elseSeen) {
    gen_error("unexpected directive: else");
    return;
  }
  // Afterwards taken is true whichever way the else went. A second else is reported above and
  // leaves the frame as it was.
  if_frame::set_condition(ifFrames, !ifFrames->taken);
  ifFrames->elseSeen = true;
}

void simple_preprocessor::endif_branch() {
  if (ifFrames == nullptr) {
    gen_error("unexpected directive: endif");
    return;
  }
  if_frame* outer = ifFrames->outer;
  delete ifFrames;
  ifFrames = outer;
}

// Tells whether an elif condition is evaluated in skip mode. The frame's own active flag would be
// the wrong test: after a false if it is off, yet the elif must be evaluated, and after a true if
// it is on, yet the elif no longer matters.
bool simple_preprocessor::elif_skip() const {
  if (ifFrames == nullptr) return false;
  if (ifFrames->outer != nullptr && !ifFrames->outer->active) return true;
  return ifFrames->taken;
}

void simple_preprocessor::check_no_tokens(const char* text) {
  const char* t = skip_blanks(text);
  if (*t != '\0') gen_error("Unexpected token(s): %s\n", t);
}

// ---------------------------------------------------------------------------
// Directives

// One directive line cut into its parts.
struct simple_preprocessor::directive_line {
  const char* line;  // the whole line, from the directive character
  std::string name;
  std::string rest;  // after the name, without trailing blanks
  bool skipping;     // whether the line stands in a region being skipped
};

struct simple_preprocessor::directive {
  const char* name;
  // Whether the directive does anything inside a region being skipped: the
  // conditionals keep track of the regions, and include requests (which the
  // line reader drops while skipping) are still checked for their form.
  bool whileSkipping;
  // A handler returns false only for a malformed directive. A stray else or a failed expression is
  // reported but still returns true.
  bool (simple_preprocessor::*run)(const directive_line& d);
};

const simple_preprocessor::directive* simple_preprocessor::find_directive(const std::string& name) {
  using sp = simple_preprocessor;
  // Names are compared in full, so "if" never matches "ifdef" and the order of the rows does not
  // matter. Rows may share a handler; include_directive tells its two names apart by d.name.
  static const directive kDirectives[] = {
      {"include", true, &sp::include_directive},
      {"include_many", true, &sp::include_directive},
      {"if", true, &sp::if_directive},
      {"ifdef", true, &sp::ifdef_directive},
      {"elif", true, &sp::elif_directive},
      {"elsif", true, &sp::elif_directive},
      {"elseif", true, &sp::elif_directive},
      {"else", true, &sp::else_directive},
      {"endif", true, &sp::endif_directive},
      {"define", false, &sp::define_directive},
      {"eval", false, &sp::eval_directive},
      {"undef", false, &sp::undef_directive},
      {"info", false, &sp::info_directive},
      {"echo", false, &sp::info_directive},
      {"warning", false, &sp::warning_directive},
      {"error", false, &sp::error_directive},
  };
  for (const directive& d : kDirectives) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

bool simple_preprocessor::process_directive(const char* line) {
  // Cleared before anything can fail, so a request from an earlier line is not seen again. The old
  // path itself stays until the next well-formed include.
  includeRequested = false;
  includeIsMany = false;
  if (line == nullptr || line[0] != directiveChar) {
    gen_error("illegal directive: \"%s\"", line != nullptr ? line : "");
    return false;
  }
  const char* nameEnd;
  char* rawName = copy_ident(skip_blanks(line + 1), &nameEnd);
  const char* restEnd = trim_blanks_end(line);
  // In a line with only blanks after the directive character, the name ends behind the trimmed
  // end; the difference would be negative and must not become a size.
  size_t restLength = restEnd > nameEnd ? static_cast<size_t>(restEnd - nameEnd) : 0;
  // The skipping state is taken before the handler runs, so for an if it describes the region
  // around the new one.
  directive_line d{line, rawName, std::string(nameEnd, restLength), is_skipping()};
  gen_free_hook(rawName);
  const directive* found = find_directive(d.name);
  // An unknown name is illegal even in a skipped region, because this test comes before the one
  // for skipping.
  if (found == nullptr) return illegal_directive(d);
  if (d.skipping && !found->whileSkipping) return true;
  return (this->*found->run)(d);
}

bool simple_preprocessor::illegal_directive(const directive_line& d) {
  gen_error("illegal directive: \"%s\"", d.line);
  return false;
}

bool simple_preprocessor::include_directive(const directive_line& d) {
  const std::string& rest = d.rest;
  // A double quote anywhere in the rest takes precedence over angle brackets. For a blank followed
  // by "a/b.inc" in quotes, open is 1 and close is 9, which leaves 7 characters. An empty name is
  // illegal.
  size_t open = rest.find('"');
  size_t close = std::string::npos;
  if (open != std::string::npos) {
    close = rest.find('"', open + 1);
  } else {
    open = rest.find('<');
    if (open != std::string::npos) close = rest.find('>', open + 1);
  }
  if (open == std::string::npos || close == std::string::npos || close == open + 1) {
    return illegal_directive(d);
  }
  // A pointer obtained from include_path() is invalid from here on.
  gen_free_hook(includePath);
  includePath = substitute_path(gen_strndup(rest.c_str() + open + 1, close - open - 1));
  includeRequested = true;
  includeIsMany = d.name == "include_many";
  return true;
}

bool simple_preprocessor::if_directive(const directive_line& d) {
  // A frame is pushed in a skipped region too, so that the matching endif removes this one and not
  // the outer one. The value has no effect there, as active also needs the outer region.
  push_if(evaluate(d.rest.c_str(), d.skipping) != 0, d.line);
  return true;
}

bool simple_preprocessor::ifdef_directive(const directive_line& d) {
  char* ident = take_ident(d.rest);
  bool defined = lookup(ident, false) != nullptr;
  gen_free_hook(ident);
  push_if(defined, d.line);
  return true;
}

bool simple_preprocessor::elif_directive(const directive_line& d) {
  elif_branch(evaluate(d.rest.c_str(), elif_skip()) != 0);
  return true;
}

bool simple_preprocessor::else_directive(const directive_line&) {
  else_branch();
  return true;
}

bool simple_preprocessor::endif_directive(const directive_line&) {
  endif_branch();
  return true;
}

bool simple_preprocessor::define_directive(const directive_line& d) {
  std::string value;
  // The value is stored as written; names in it are resolved when it is used, whereas eval
  // computes its number at once.
  std::string defined = split_definition(d.rest, &value);
  define(defined.c_str(), value.c_str());
  return true;
}

bool simple_preprocessor::eval_directive(const directive_line& d) {
  std::string expression;
  std::string defined = split_definition(d.rest, &expression);
  // The result is stored as hexadecimal text, so 10 + 16 becomes "0x1a" and later reads like any
  // other macro value.
  char* text = gen_asprintf("0x%I64x", evaluate(expression.c_str(), false));
  define(defined.c_str(), text);
  gen_free_hook(text);
  return true;
}

bool simple_preprocessor::undef_directive(const directive_line& d) {
  char* ident = take_ident(d.rest);
  // Only the own definition goes; one of the same name in the outer table or the hooks becomes
  // visible again.
  ownMacros->erase(ident);
  gen_free_hook(ident);
  return true;
}

bool simple_preprocessor::info_directive(const directive_line& d) {
  // The text is passed as an argument and not as the format, so a percent sign in it is printed as
  // it stands.
  gen_info("%s", d.rest.c_str());
  return true;
}

bool simple_preprocessor::warning_directive(const directive_line& d) {
  gen_warning("%s", d.rest.c_str());
  return true;
}

bool simple_preprocessor::error_directive(const directive_line& d) {
  gen_error("%s", d.rest.c_str());
  return true;
}

uint64_t simple_preprocessor::evaluate(const char* text, bool skip) {
  uint64_t value = evaluator->evaluate(text, skip);
  // The evaluator's flag covers its last evaluation only, so it is saved right after each one.
  if (evaluator->limit_hit()) lostInput = true;
  return value;
}

// The caller frees the returned identifier with gen_free_hook.
char* simple_preprocessor::take_ident(const std::string& text) {
  const char* end;
  char* ident = copy_ident(skip_blanks(text.c_str()), &end);
  check_no_tokens(end);
  return ident;
}

// ---------------------------------------------------------------------------
// File names

char* simple_preprocessor::substitute_path(char* text) {
  return substitute_path_at(text, 0, nullptr);
}

// Frees the text it is given and returns a new one, or null for null. Fixed directory references
// are replaced first, then general ones, and each macro value found in the second step goes
// through both steps itself.
char* simple_preprocessor::substitute_path_at(char* taken, int32_t level, ActiveName* active) {
  if (taken == nullptr) return nullptr;
  std::string text(taken);
  gen_free_hook(taken);
  auto value = [&](const char* macro) { return lookup(macro, false); };
  // A name that grows too long is reported and given up: it becomes empty.
  bool tooLong = false;
  auto replace = [&](const char* pattern, const char* replacement) {
    if (tooLong || replace_all(&text, pattern, replacement, kMaxPathLength)) return;
    gen_error("file name too long after macro substitution: \"%s\"", pattern);
    lostInput = true;
    tooLong = true;
    text.clear();
  };

  // Every fixed reference below contains "_DIR", so other names skip the whole block.
  if (contains(text, "_DIR")) {
    // The fallbacks are asked only for a reference that is really there.
    auto fallback = [&](const char* reference, const char* macro, const char* (*dflt)()) {
      if (!contains(text, reference)) return;
      // A defined macro wins over the built-in default.
      const char* v = value(macro);
      replace(reference, v != nullptr ? v : dflt());
    };
    fallback("${__DIR__}", "__DIR__", [] { return gen_getcwd(); });
    // Without a definition the value is null and the reference stays in place; the loop below then
    // finds no value either and leaves it as written.
    replace("${__OS_DIR__}", value("__OS_DIR__"));
    if (contains(text, "_TORVA")) {
      fallback("${__TORVA_TARGET_DIR__}", "__TORVA_TARGET_DIR__", [] { return gen_gettargetdir(); });
      replace("${__TORVA_DEFAULTS_DIR__}",
              "MACRO_TORVA_DEFAULTS_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS");
      static const char kBad[] = "TORVA_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS";
      // The forms in braces must go before the bare "_TORVA_DIR", which is part of both and would
      // otherwise replace only their middle.
      replace("${__TORVA_DIR__}", kBad);
      replace("${_TORVA_DIR}", kBad);
      replace("_TORVA_DIR", kBad);
    } else if (contains(text, "_TOOLS")) {
      fallback("${__TOOLS_DEFAULTS_DIR__}", "__TOOLS_DEFAULTS_DIR__",
               [] { return gen_site_defaults_dir(2); });
      fallback("${__TOOLS_DIR__}", "__TOOLS_DIR__", [] { return gen_getinstalldir(2); });
    }
    replace("${__TARGET_DIR__}", value("__TARGET_DIR__"));
  }

  // ${NAME} references, each rewritten first. A name already being rewritten
  // further out (a chain that leads back to itself), and a result that holds
  // its own reference again, are reported and left as written, so the
  // rewriting always ends.
  size_t from = 0;
  for (int32_t round = 0;; ++round) {
    // Each pass counts as a round, including those that leave a reference as written. Giving up
    // keeps the text rewritten so far.
    if (level > kMaxPathNesting || round > kMaxPathRounds) {
      gen_error("macro recursion detected for: \"%s\"", text.c_str());
      lostInput = true;
      break;
    }
    size_t open = text.find("${", from);
    if (open == std::string::npos) break;
    size_t close = text.find('}', open + 2);
    if (close == std::string::npos) break;
    std::string macro = text.substr(open + 2, close - open - 2);
    const char* found = value(macro.c_str());
    if (found == nullptr) {
      // Only the "${" is stepped over, so an inner reference is still found. In "${A${B}}" the
      // first try is the name "A${B", which normally has no value; the next finds "${B}", and with
      // B as 1 the text becomes "${A1}".
      from = open + 2;
      continue;
    }
    std::string reference = "${" + macro + "}";
    bool recursive = false;
    // With A as "${B}" and B as "${A}", the nested call for B's value meets A in this chain and
    // leaves "${A}" as written instead of descending again.
    for (ActiveName* a = active; a != nullptr; a = a->outer) recursive = recursive || *a->name == macro;
    std::string rewritten;
    if (!recursive) {
      ActiveName self{&macro, active};
      // The nested call frees its argument, so it gets a copy and the macro's stored value stays
      // intact.
      char* result = substitute_path_at(gen_strdup(found), level + 1, &self);
      rewritten = result != nullptr ? result : "";
      gen_free_hook(result);
      // Since the scan restarts at 0 after a replacement, a result holding its own reference would
      // be replaced over and over.
      recursive = contains(rewritten, reference.c_str());
    }
    if (recursive) {
      // The same cycle is noticed again at each level on the way out, so it is reported only while
      // no input has been lost yet.
      if (!lostInput) gen_error("macro recursion detected for: \"%s\"", macro.c_str());
      lostInput = true;
      from = open + 2;
      continue;
    }
    replace(reference.c_str(), rewritten.c_str());
    if (tooLong) break;
    // The inserted text may have completed a reference that began earlier, as "${A1}" above, so
    // the scan starts over.
    from = 0;
  }
  return gen_strdup(text.c_str());
}

// ---------------------------------------------------------------------------
// Built-in functions

uint64_t simple_preprocessor::function_value(const char* fname, int32_t count, char** texts,
                                             bool skip) {
  struct Fixed {
    const char* name;
    int32_t arguments;
  };
  static const Fixed kFixed[] = {
      {"defined", 1},  {"definedtoval", 2}, {"defined_to_val", 2}, {"env", 1},
      {"eval_cmd", 1}, {"fileexists", 1},   {"file_exists", 1},    {"istrue", 1},
      {"is_true", 1},  {"notempty", 1},
  };
  std::string name(fname != nullptr ? fname : "");
  for (const Fixed& f : kFixed) {
    if (name != f.name) continue;
    // Must come before the arguments are read, since the code below relies on texts[0], and
    // texts[1] for two arguments, being there.
    if (count != f.arguments) {
      gen_error("too many arguments %s", name.c_str());
      return 0;
    }
    const char* a0 = texts[0];
    if (name == "defined") return lookup(a0, false) != nullptr ? 1 : 0;
    if (name == "definedtoval" || name == "defined_to_val") {
      const char* v = lookup(a0, false);
      if (v == nullptr) return 0;
      // Compares numbers, not text. An undefined name has already given 0, even when the second
      // argument is 0.
      return read_number(v) == read_number(texts[1]) ? 1 : 0;
    }
    if (name == "env") {
      // Asks the hooks directly, so definitions in the macro tables do not count here.
      const char* v = FileAccessHooks::getValue(hooks, a0);
      return v == nullptr || v[0] == '\0' ? 0 : read_number(v);
    }
    if (name == "eval_cmd") {
      // Only the owner's hook runs commands; there is no built-in runner.
      char* output = FileAccessHooks::evalCommand(hooks, a0);
      uint64_t v = output == nullptr || output[0] == '\0' ? 0 : read_number(output);
      gen_free_hook(output);
      return v;
    }
    if (name == "fileexists" || name == "file_exists") {
      // The name is rewritten like an include name, so directory macros work in it; the copy is
      // needed because substitute_path frees its argument.
      char* path = substitute_path(gen_strdup(a0));
      int ok = V_access(path, 4);
      gen_free_hook(path);
      return ok == 0 ? 1 : 0;
    }
    if (name == "istrue" || name == "is_true") {
      const char* v = lookup(a0, false);
      return v != nullptr && read_number(v) != 0 ? 1 : 0;
    }
    // notempty
    const char* v = lookup(a0, false);
    // Any text counts, so a macro defined as "0" gives 1 here but 0 for istrue.
    return v != nullptr && v[0] != '\0' ? 1 : 0;
  }
  bool prefix = name == "strpref" || name == "strprefix";
  if (name == "streq" || prefix) {
    if (count < 2) {
      gen_error("too few arguments %s", name.c_str());
      return 0;
    }
    const char* v = lookup(texts[0], !skip);
    if (v == nullptr) return 0;
    for (int32_t i = 1; i < count; ++i) {
      // Each further argument is taken as a macro name if it is defined, otherwise as literal
      // text, and one match is enough. With OS as "linux64", strpref(OS, mac, linux) gives 1 at
      // the second candidate if neither is a macro. An empty candidate is a prefix of every value.
      const char* c = lookup(texts[i], false);
      if (c == nullptr) c = texts[i];
      if (prefix ? std::strncmp(v, c, std::strlen(c)) == 0 : std::strcmp(v, c) == 0) return 1;
    }
    return 0;
  }
  gen_error("unknown function: %s", name.c_str());
  return 0;
}
