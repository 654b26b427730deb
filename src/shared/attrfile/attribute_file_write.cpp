#include "shared/attrfile/attribute_file.h"

bool AttributeFile::write(FILE* stream) const { return false; }
bool AttributeFile::writeFile(const char* path) const { return false; }
void AttributeFile::writeNode(const AttributeNode* node, FILE* stream, const char* prefix, bool flat,
                              const FileAccessHooks* hooks) {}
char* AttributeFile::quoteNameIfNeeded(const char* text) { return nullptr; }
