#include "shared/indgeninit.h"

#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

namespace {
constinit char* program_name = nullptr;
}  // namespace

const char* gen_get_program_name() { return program_name; }

const char* gen_set_program_name(const char* name) {
  // Copy first: the new name may be the stored one.
  char* copy = gen_strdup(name);
  gen_free_hook(program_name);
  program_name = copy;
  return program_name;
}
