#include "shared/attrfile/attribute_file.h"

bool AttributeFile::readFile(const char* path) { return false; }
