// Writing attribute trees: the nested layout (statements the reader reads
// back) and the flat layout (one path=value line per attribute).
#include <string>
#include <vector>

#include "shared/attrfile/attr_text.h"
#include "shared/attrfile/attribute_file.h"
#include "shared/gen_format.h"
#include "shared/gen_number.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

namespace {

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Writes a quoted text and frees it. Inside a string the reader takes '$'
// as the start of a macro reference, so each '$' is written after a
// backslash, which unquoting drops again: the text reads back as it was.
// No escape of the quoting ends in '$', so every '$' here is the text's own.
void writeLiteral(FILE* stream, char* quoted) {
  std::string out;
  for (const char* p = quoted; *p != '\0'; ++p) {
    if (*p == '$') out.push_back('\\');
    out.push_back(*p);
  }
  gen_fprintf(stream, "%s", out.c_str());
  gen_free_hook(quoted);
}

void writeQuoted(FILE* stream, const char* text) {
  if (text == nullptr) {
    gen_fprintf(stream, "\"\"");
    return;
  }
  writeLiteral(stream, gen_quote_c_string(text));
}

// The record's own value, whatever other records share its name.
void writeNestedValue(FILE* stream, const Attribute* a) {
  switch (a->kind) {
    case kAttrStr:
      writeQuoted(stream, a->value.text);
      gen_fprintf(stream, "\n");
      break;
    case kAttrInt32:
      gen_fprintf(stream, "%d\n", static_cast<int32_t>(a->value.word));
      break;
    case kAttrStrList:
      gen_fprintf(stream, "{ ");
      for (const StrListNode* e = a->value.strList; e != nullptr; e = e->next) {
        writeQuoted(stream, e->text);
        if (e->next != nullptr) gen_fprintf(stream, ", ");
      }
      gen_fprintf(stream, " }\n");
      break;
    case kAttrInt32List:
      gen_fprintf(stream, "{ ");
      for (const Int32ListNode* e = a->value.int32List; e != nullptr; e = e->next) {
        gen_fprintf(stream, e->next != nullptr ? "%d, " : "%d", e->value);
      }
      gen_fprintf(stream, " }\n");
      break;
    case kAttrInt64:
      gen_fprintf(stream, "0x%llx\n", static_cast<unsigned long long>(a->value.word));
      break;
    default:
      gen_fprintf(stream, "...\n");
      break;
  }
}

void writeFlatValue(FILE* stream, const Attribute* a) {
  switch (a->kind) {
    case kAttrStr: {
      if (a->value.text == nullptr) {
        gen_fprintf(stream, "\"\"\n");
        break;
      }
      writeLiteral(stream, gen_quote_double(a->value.text));
      gen_fprintf(stream, "\n");
      break;
    }
    case kAttrInt32:
      gen_fprintf(stream, "%d\n", static_cast<int32_t>(a->value.word));
      break;
    case kAttrInt64:
      gen_fprintf(stream, "0x%llx\n", static_cast<unsigned long long>(a->value.word));
      break;
    default:
      gen_fprintf(stream, "...\n");
      break;
  }
}

// A node's opening line (with braces) and its attributes; text comes in as
// the node's prefix and leaves as the indentation of its contents.
void writeNestedNode(FILE* stream, const AttributeNode* node, bool braces, std::string* text) {
  if (braces) {
    gen_fprintf(stream, "%s", text->c_str());
    writeLiteral(stream, AttributeFile::quoteNameIfNeeded(node->name));
    gen_fprintf(stream, " {\n");
    text->append("    ");
  }
  for (const Attribute* a = node->firstAttribute(); a != nullptr; a = node->nextAttribute(a)) {
    gen_fprintf(stream, "%s", text->c_str());
    writeLiteral(stream, AttributeFile::quoteNameIfNeeded(a->name));
    gen_fprintf(stream, " = ");
    writeNestedValue(stream, a);
  }
}

// A node's attributes as path=value lines; text comes in as the parent's
// path and leaves as the node's own.
void writeFlatNode(FILE* stream, const AttributeNode* node, std::string* text) {
  if (!text->empty()) text->push_back('.');
  text->append(node->name);
  for (const Attribute* a = node->firstAttribute(); a != nullptr; a = node->nextAttribute(a)) {
    if (!text->empty()) {
      gen_fprintf(stream, "%s.%s=", text->c_str(), a->name);
    } else {
      gen_fprintf(stream, "%s=", a->name);
    }
    writeFlatValue(stream, a);
  }
}

}  // namespace

char* AttributeFile::quoteNameIfNeeded(const char* text) {
  if (text == nullptr) return gen_strdup("");
  for (const char* p = text; *p != '\0'; ++p) {
    if (!isNameChar(*p)) return gen_quote_double(text);
  }
  return gen_strdup(text);
}

void AttributeFile::writeNode(const AttributeNode* node, FILE* stream, const char* prefix,
                              bool flat, const FileAccessHooks* fileHooks) {
  if (node == nullptr) return;
  // Without recursion, so that a deeply nested tree cannot exhaust the stack.
  // text holds the prefix of the node being entered (nested: its indentation;
  // flat: its parent's path); entering extends it to the prefix of the
  // node's children, and leaving cuts it back.
  struct OpenNode {
    const AttributeNode* nextChild;
    size_t prefixLength;
    bool braces;
  };
  std::vector<OpenNode> open;
  std::string text = prefix != nullptr ? prefix : "";
  const char* nodePrefix = prefix;
  for (const AttributeNode* entering = node;;) {
    if (entering != nullptr) {
      if (fileHooks != nullptr) FileAccessHooks::beforeWriteNode(fileHooks, stream, nodePrefix, flat);
      // Only the node at which the write began can come without a prefix.
      bool braces = !flat && nodePrefix != nullptr;
      open.push_back({entering->first, text.size(), braces});
      if (flat) {
        writeFlatNode(stream, entering, &text);
      } else {
        writeNestedNode(stream, entering, braces, &text);
      }
    }
    OpenNode& top = open.back();
    entering = top.nextChild;
    if (entering != nullptr) {
      top.nextChild = entering->next;
      nodePrefix = text.c_str();
      continue;
    }
    text.resize(top.prefixLength);
    if (top.braces) gen_fprintf(stream, "%s}\n", text.c_str());
    open.pop_back();
    if (open.empty()) return;
  }
}

bool AttributeFile::write(FILE* stream) const {
  writeNode(this, stream, nullptr, flatMode, hooks);
  return ferror(stream) == 0;
}

bool AttributeFile::writeFile(const char* path) const {
  FILE* stream = FileAccessHooks::openFile(hooks, path, "wt");
  if (stream == nullptr) return false;
  bool written = write(stream);
  bool closed = fclose(stream) == 0;
  if (!(written && closed)) gen_error("failed when writing %s", path != nullptr ? path : "");
  return written && closed;
}
