/*
 * Builds a macro entry in caller-supplied storage, which must be suitably aligned.
 */
#include "shared/attrfile/macro_entry.h"

#include <new>

macro_entry* macro_entry::copy(void* dst, const macro_entry& src) {
  return new (dst) macro_entry{src.key, src.value, src.flag};
}
