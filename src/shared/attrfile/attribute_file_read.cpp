// Reading attribute files: statements of names, dotted paths, blocks, values
// and lists, parsed from the line reader's tokens into the tree.
#include <cstring>
#include <string>

#include "shared/attrfile/attr_text.h"
#include "shared/attrfile/attribute_file.h"
#include "shared/attrfile/macro_table.h"
#include "shared/attrfile/simple_scanner.h"
#include "shared/gen_number.h"
#include "shared/genout.h"
#include "shared/indgen_string.h"
#include "shared/libcxxutil/ut_stringlist.h"

namespace {

bool isLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// Parses for one readFile call. A method that returns false has already reported the error and set
// parseError. Values go into the tree as they are read, so what came before an error stays there.
struct AttributeFile::Parser {
  AttributeFile* file;
  simple_scanner* scanner;

  bool fail(const char* message) {
    gen_error("%s: parse error: %s", scanner->location(), message);
    file->parseError = true;
    return false;
  }

  // The next token as an owned copy (unquoted when it is a string).
  std::string take(const char* token) {
    if (token[0] == '"') {
      // A string that cannot be unquoted becomes an empty text, which value() refuses as an
      // attribute name.
      const char* text = scanner->unquote_token(token);
      return text != nullptr ? std::string(text) : std::string();
    }
    return std::string(token);
  }

  // block is the innermost open block and node the place the next name belongs to. In a.b = 1 the
  // '.' moves node down to a, where b is then set; the end of the line brings node back to block.
  // A ';' does not reset node.
  bool parse(AttributeNode* into) {
    AttributeNode* block = into;
    AttributeNode* node = into;
    // A tree node that is already open on entry may still be open at the end; otherwise a missing
    // '}' is an error.
    bool checkEnd = (into->flags & openBlock) == 0;
    for (;;) {
      if (scanner->at_line_end()) node = block;
      const char* token = scanner->next_token();
      if (token == nullptr) break;
      if (std::strcmp(token, ";") == 0) continue;
      std::string name;
      std::string op;
      char c = token[0];
      // Any other first character makes the token itself the operator and leaves the name empty,
      // as with a '}' that closes a block.
      if (isLetterOrDigit(c) || c == '_' || c == '"') {
        name = take(token);
        if (scanner->at_line_end()) return fail("unexpected end of line");
        // A macro that expands to nothing can still leave the line empty.
        const char* opToken = scanner->next_token();
        if (opToken == nullptr) return fail("unexpected end of line");
        op = opToken;
      } else {
        op = token;
      }
      if (op[0] == '.') {
        node = node->findOrAddChild(name.c_str());
        // A path step is not a block of its own. Clearing the flag lets the search at '}' pass
        // over it.
        node->flags &= static_cast<uint8_t>(~openBlock);
      } else if (op[0] == '{') {
        node = node->findOrAddChild(name.c_str());
        node->flags |= openBlock;
        block = node;
      } else if (op[0] == '}') {
        // Only the root has no parent, so this '}' has no block to close.
        if (block->parent == nullptr) return fail("unexpected '}'");
        block->flags &= static_cast<uint8_t>(~openBlock);
        // The parent may be a mere path step, so the climb goes on to the nearest open block or
        // the root. After x { a.b { the first '}' closes b, passes a and returns to x.
        AttributeNode* up = block->parent;
        while ((up->flags & openBlock) == 0 && up->parent != nullptr) up = up->parent;
        block = up;
        node = up;
      } else if (op[0] == '=') {
        if (!value(node, name, false)) return false;
      } else if (op[0] == '+' && op[1] == '=') {
        if (!value(node, name, true)) return false;
      } else {
        std::string shown = op.substr(0, 2);
        gen_error("%s: parse error: unknown operator sequence \"%s\" ", scanner->location(),
                  shown.c_str());
        file->parseError = true;
        return false;
      }
    }
    if (checkEnd && (block->flags & openBlock) != 0) return fail("expected '}'");
    return true;
  }

  // The first character of the value picks its type: a quote gives a string, '{' a list, some
  // letters a truth word, and what is left must be a number. append is true for +=.
  bool value(AttributeNode* node, const std::string& name, bool append) {
    const char* token = scanner->next_token();
    if (name.empty()) return fail("empty attribute name");
    if (token == nullptr) return fail("empty attribute value");
    const char* n = name.c_str();
    // Flat mode stores each value as text: 12 becomes the string 12, and a '{' opens no list.
    if (token[0] == '"' || file->flatMode) {
      std::string text = take(token);
      if (append) {
        node->appendStr(n, text.c_str());
      } else {
        node->setStr(n, text.c_str());
      }
      return true;
    }
    if (token[0] == '{') return list(node, name, append);
    // -1 means that no truth word matched, and the token is then tried as a number. A match is
    // stored as a plain 32-bit 0 or 1.
    int32_t flag = -1;
    // Setting bit 0x20 turns an ASCII capital into its small letter, so one case serves both.
    switch (token[0] | 0x20) {
      case 'f':
        if (gen_strcasecmp(token, "false") == 0) flag = 0;
        break;
      case 'n':
        if (gen_strcaseprefix(token, "no")) flag = 0;
        break;
      case 'o':
        if (gen_strcaseprefix(token, "on")) {
          flag = 1;
        } else if (gen_strcaseprefix(token, "off")) {
          flag = 0;
        }
        break;
      case 't':
        if (gen_strcaseprefix(token, "true")) flag = 1;
        break;
      case 'y':
        if (gen_strcaseprefix(token, "yes")) flag = 1;
        break;
      default:
        break;
    }
    if (flag >= 0) {
      store32(node, n, flag, append);
      return true;
    }
    bool negative = false;
    // The minus sign arrives as a token of its own. Its number must follow on the same line, or
    // the next line's first token would be taken for it.
    if (std::strcmp(token, "-") == 0) {
      negative = true;
      if (scanner->at_line_end()) return fail("unexpected end of line");
      token = scanner->next_token();
      if (token == nullptr) return fail("unexpected end of line");
    }
    char* end = nullptr;
    uint64_t v = gen_strtoull(token, &end, 0);
    if (end == token) return fail("");
    // Suffixes work only when switched on, and in either case: 4k gives 4096 and 2M gives 2097152.
    // Unlike parse_sized_number, this knows no G.
    if (file->sizeSuffixes) {
      if (*end == 'K' || *end == 'k') v *= 1024;
      if (*end == 'M' || *end == 'm') v *= 1048576;
    }
    // The size before the sign is applied decides the width: 4294967295 still goes in as 32 bits
    // and reads back as -1, while 4294967296 becomes a 64-bit value.
    if (v <= 0xFFFFFFFFull) {
      uint32_t low = static_cast<uint32_t>(v);
      // Unsigned subtraction wraps instead of overflowing: 5 becomes 0xFFFFFFFB, which is -5 as an
      // int32_t.
      if (negative) low = 0u - low;
      store32(node, n, static_cast<int32_t>(low), append);
    } else {
      if (negative) v = 0 - v;
      if (append) {
        node->addInt64(n, static_cast<int64_t>(v));
      } else {
        node->setInt64(n, static_cast<int64_t>(v));
      }
    }
    return true;
  }

  static void store32(AttributeNode* node, const char* n, int32_t v, bool append) {
    if (append) {
      node->addInt32(n, v);
    } else {
      node->setInt32(n, v);
    }
  }

  // Needs at least one element, and neither '{' nor ',' may end a line. With = the first element
  // sets the list and later ones are appended; with += the first is appended too.
  bool list(AttributeNode* node, const std::string& name, bool append) {
    if (scanner->at_line_end()) return fail("unexpected end of line");
    const char* n = name.c_str();
    const char* token = scanner->next_token();
    // The first token fixes the type for the whole list, so strings and integers cannot be mixed.
    // With intLists off, { 1, 2 } fails because a string is expected.
    bool ints = file->intLists && token != nullptr && token[0] != '"';
    for (bool firstElement = true;; firstElement = false) {
      if (ints) {
        bool negative = false;
        if (token != nullptr && std::strcmp(token, "-") == 0) {
          negative = true;
          token = scanner->next_token();
        }
        char* end = nullptr;
        uint64_t v = token != nullptr ? gen_strtoull(token, &end, 0) : 0;
        // The null test comes first because end is also null when there was no token to parse.
        if (token == nullptr || end == token) {
          return fail(firstElement ? "expected an integer or string" : "expected an integer");
        }
        uint32_t low = static_cast<uint32_t>(v);
        if (negative) low = 0u - low;
        if (firstElement && !append) {
          node->setInt32List(n, static_cast<int32_t>(low));
        } else {
          node->appendInt32List(n, static_cast<int32_t>(low));
        }
      } else {
        if (token == nullptr || token[0] != '"') return fail("expected a string");
        std::string text = take(token);
        if (firstElement && !append) {
          node->setStrList(n, text.c_str());
        } else {
          node->appendStrList(n, text.c_str());
        }
      }
      // Only ',' or '}' may follow an element. A '}' right after a comma fails at the top of the
      // loop, since an element is due there.
      token = scanner->next_token();
      if (token != nullptr && std::strcmp(token, ",") == 0) {
        if (scanner->at_line_end()) return fail("unexpected end of line");
        token = scanner->next_token();
        continue;
      }
      if (token != nullptr && std::strcmp(token, "}") == 0) return true;
      return fail("expected '}'");
    }
  }
};

// A path the hooks refuse counts as success and leaves the tree untouched. The error flags are not
// cleared here, so hadErrors() stays true after a later read that succeeds.
bool AttributeFile::readFile(const char* path) {
  if (hooks != nullptr && !FileAccessHooks::acceptFile(hooks, nullptr, path, 0)) return true;
  auto* scanner = new simple_scanner(0, true, macroTable, hooks);
  // Set only while the scanner exists; both exits below reset it so that no pointer to a deleted
  // scanner remains.
  currentScanner = scanner;
  if (!scanner->open(path)) {
    openFailed = true;
    delete scanner;
    currentScanner = nullptr;
    return false;
  }
  Parser parser{this, scanner};
  bool result = parser.parse(this);
  // This and the macro merge also happen after a parse error, so filesRead() covers a failed read
  // too. Both need the scanner and so come before its deletion.
  openedFiles->appendList(scanner->opened_files());
  // With exportMacros on, macros from this read become available to files read later through this
  // object.
  if (exportMacros) macroTable->merge(scanner->own_macros());
  // Input that never reached the parser (a lost include, a region left open,
  // a bound hit) makes the read a failure although every statement parsed.
  if (scanner->input_lost()) {
    inputLost = true;
    result = false;
  }
  delete scanner;
  currentScanner = nullptr;
  return result;
}
