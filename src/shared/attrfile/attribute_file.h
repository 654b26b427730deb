// An attribute file: the root node of an attribute tree together with what
// reads files into it and writes it out again: its macro table (predefined
// macros plus the owner's), the file-access hooks, the list of every file read,
// mode flags and error flags. readFile parses one file (with '%' directives,
// includes and macro references) into the tree; several files may be read
// into one tree. write and writeFile print the tree in the nested or the flat
// layout.
#pragma once

#include <cstdint>
#include <cstdio>

#include "shared/attrfile/attribute_node.h"
#include "shared/attrfile/file_access_hooks.h"

class macro_table;
class simple_scanner;
class UTStringList;

class AttributeFile : public AttributeNode {
 public:
  AttributeFile(const char* contextName, FileAccessHooks* hooks, bool ownsHooks);
  ~AttributeFile() override;

  AttributeNode* root() { return this; }
  // True when the file was read without error (or refused by the hooks).
  bool readFile(const char* path);
  // Also true once a read lost input (an include that could not be read, a
  // conditional left open, a bound of the line reader hit).
  bool hadErrors() const { return openFailed || parseError || inputLost; }
  const UTStringList* filesRead() const { return openedFiles; }

  void setFlatMode(bool on) { flatMode = on; }
  void setSizeSuffixes(bool on) { sizeSuffixes = on; }
  void setIntLists(bool on) { intLists = on; }
  void setExportMacros(bool on) { exportMacros = on; }

  void defineMacro(const char* macroName, const char* value);
  void defineMacroAssignment(const char* text);
  void defineMacroInt(const char* macroName, int32_t value);
  void defineMacrosFromNode(const AttributeNode* node);
  void importMacros(const AttributeFile* other);
  const char* lookupMacro(const char* macroName, bool report) const;
  macro_table* macros() const { return macroTable; }

  // Writing.
  bool write(FILE* stream) const;
  bool writeFile(const char* path) const;
  static void writeNode(const AttributeNode* node, FILE* stream, const char* prefix, bool flat,
                        const FileAccessHooks* hooks);
  // A new text: the name unchanged when it is made of letters, digits and
  // '_', else in double quotes.
  static char* quoteNameIfNeeded(const char* text);

  // Fields, in order.
  char* contextName;
  macro_table* macroTable;
  simple_scanner* currentScanner = nullptr;
  UTStringList* openedFiles;
  FileAccessHooks* hooks;
  bool openFailed = false;
  bool parseError = false;
  bool flatMode = false;
  bool sizeSuffixes = false;
  bool intLists = false;
  bool ownsHooks;
  bool exportMacros = false;
  bool inputLost = false;

 private:
  struct Parser;
};
