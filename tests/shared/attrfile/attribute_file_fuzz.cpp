// Attribute files as the chip database is read: the preprocessor's
// directives (includes, macros, conditionals and the evaluator's
// expressions), the scanner and the reader, then the tree walked the way its
// consumers read it and, when no deeper than they read, written out in both
// layouts. The input holds up to
// ten files separated by zero bytes; file N is served from memory through
// the file-access hooks under every path whose last character is the digit
// N, so "%include \"3\"" reads the fourth. Reading starts at file 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/attrfile/attribute_file.h"
#include "shared/attrfile/attribute_node.h"
#include "shared/attrfile/file_access_hooks.h"
#include "shared/indgen_alloc.h"
#include "support/fuzz/fuzz_support.h"

namespace {

std::vector<std::string>* gFiles = nullptr;

FILE* open_from_memory(void*, const char* path, const char*) {
  const std::string p = path != nullptr ? path : "";
  if (p.empty() || p.back() < '0' || p.back() > '9') return nullptr;
  const size_t index = static_cast<size_t>(p.back() - '0');
  if (index >= gFiles->size()) return nullptr;
  std::string& text = (*gFiles)[index];
  // fmemopen refuses an empty buffer: an empty file is an empty stream.
  if (text.empty()) return std::fopen("/dev/null", "r");
  return fmemopen(text.data(), text.size(), "r");
}

// Reads each node the way the database's consumers do; false when the tree
// is deeper than that.
bool walk(AttributeNode* node, int depth) {
  if (depth > 64) return false;
  bool shallow = true;
  for (AttributeNode* child = node->firstChild(false); child != nullptr;
       child = child->nextSibling(false)) {
    char* name = child->fullName(true);
    if (name != nullptr) gen_free_hook(name);
    child->getStr("cpu_name", nullptr);
    child->getInt64OrText("part_id", 0, true);
    child->getInt32("count", -1);
    child->getInt32OrText("size", -1);
    child->getBool("valid", true);
    child->getStrList("names");
    child->getInt32List("values");
    shallow = walk(child, depth + 1) && shallow;
  }
  return shallow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  FuzzInput in(data, size);
  std::vector<std::string> files;
  while (!in.empty() && files.size() < 10) files.push_back(in.until('\0'));
  if (files.empty()) files.emplace_back();
  gFiles = &files;

  auto* hooks = new FileAccessHooks();
  hooks->openFn = &open_from_memory;
  auto* file = new AttributeFile("fuzz", hooks, true);
  file->readFile("/fuzz/0");
  // The writer gets trees of the owner's making, not read ones of any depth
  // (its nested layout indents every line by its depth).
  const bool shallow = walk(file->root(), 0);
  FILE* sink = shallow ? std::fopen("/dev/null", "w") : nullptr;
  if (sink != nullptr) {
    file->write(sink);
    file->setFlatMode(true);
    file->write(sink);
    std::fclose(sink);
  }
  delete file;
  gFiles = nullptr;
  return 0;
}
