/*
 * Builds and tears down the root of an attribute tree and fills its macro table. readFile passes
 * this same table to its scanner, so a macro that a file refers to must be defined before that
 * file is read. The definitions can come as a name and value, as one NAME=value text, as an
 * integer, from a node's attributes or from another file's table.
 */
#include "shared/attrfile/attribute_file.h"

#include <cstring>

#include "shared/attrfile/macro_table.h"
#include "shared/gen_format.h"
#include "shared/gen_progdir.h"
#include "shared/genout.h"
#include "shared/indconfig.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/libcxxutil/ut_stringlist.h"

// The root has no parent, which is how the parser recognises the outermost level. hooks may be
// null; when owns is false, the caller keeps them alive for as long as files are read.
AttributeFile::AttributeFile(const char* context, FileAccessHooks* fileHooks, bool owns)
    : AttributeNode(nullptr),
      contextName(gen_strdup(context)),
      macroTable(new macro_table()),
      openedFiles(new UTStringList()),
      hooks(fileHooks),
      ownsHooks(owns) {
  flags |= fileRoot;
  macroTable->set("_TORVA_DIR", gen_getinstalldir(4), false);
  macroTable->set("__TORVA_DIR__", gen_getinstalldir(4), false);
  macroTable->set("__TORVA_DEFAULTS_DIR__", gen_getsitedefaultconfigdir(4), false);
  macroTable->set("__TORVA_TARGET_DIR__", gen_gettargetdir(), false);
  macroTable->set("__TOOLS_DIR__", gen_getinstalldir(2), false);
  macroTable->set("__TARGET_DIR__", gen_gettargetdir(), false);
  macroTable->set("__TOOLS_DEFAULTS_DIR__", gen_getsitedefaultconfigdir(2), false);
  macroTable->set("__TORVA_HOST__", gen_host_platform_name(), false);
  if (gen_is_build_tree()) macroTable->set("__TORVA_WIN32_DEV_HOST__", "1", false);
}

AttributeFile::~AttributeFile() {
  // Hooks that were only lent stay with their owner.
  if (ownsHooks) FileAccessHooks::release(hooks, true);
  gen_free_hook(contextName);
  macro_table::destroy(macroTable, true);
  delete openedFiles;
}

void AttributeFile::defineMacro(const char* macroName, const char* value) {
  macroTable->set(macroName, value, false);
}

// The first '=' splits the text: A=b=c defines A as b=c, and A= gives an empty value. A name
// without '=' is defined with a null value.
void AttributeFile::defineMacroAssignment(const char* text) {
  if (text == nullptr) return;
  const char* eq = std::strchr(text, '=');
  if (eq == nullptr) {
    macroTable->set(text, nullptr, false);
    return;
  }
  macroTable->set_counted(text, static_cast<int32_t>(eq - text), eq + 1,
                          static_cast<int32_t>(std::strlen(eq + 1)), false);
}

void AttributeFile::defineMacroInt(const char* macroName, int32_t value) {
  char* text = gen_asprintf("%d", value);
  // The text is freed right after this call, so the table has to keep its own copy.
  macroTable->set(macroName, text, false);
  gen_free_hook(text);
}

void AttributeFile::defineMacrosFromNode(const AttributeNode* node) {
  if (node == nullptr) return;
  for (Attribute* a = node->firstAttribute(); a != nullptr; a = node->nextAttribute(a)) {
    // Only string attributes pass on a value; one of another kind defines its name with a null
    // value.
    macroTable->set(a->name, a->kind == kAttrStr ? a->value.text : nullptr, false);
  }
}

void AttributeFile::importMacros(const AttributeFile* other) {
  if (other != nullptr) macroTable->merge(other->macroTable);
}

// A miss returns null whether or not it is reported; report only adds the error message.
const char* AttributeFile::lookupMacro(const char* macroName, bool report) const {
  const char* value = macroTable->lookup(macroName);
  if (value == nullptr && report) {
    gen_error("macro not defined(%s) ...", macroName != nullptr ? macroName : "");
  }
  return value;
}
