// Scoped working directory.
#include "shared/libcxxutil/ut_scopedchdir.h"

#include "shared/gen_dir.h"
#include "shared/gen_progdir.h"
#include "shared/gen_viewpath.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

ScopedChdir::ScopedChdir() : saved_(gen_strdup(gen_getcwd())) {}

// Delegating first saves the current directory before change leaves it.
ScopedChdir::ScopedChdir(const char* directory, bool create) : ScopedChdir() { change(directory, create); }

ScopedChdir::~ScopedChdir() {
  // Without a saved directory there is nowhere to go back to.
  if (saved_ != nullptr) V_chdir(saved_);
  gen_free_hook(saved_);
}

void ScopedChdir::change(const char* directory, bool create) {
  if (directory == nullptr) return;
  char* expanded = gen_path_expand(directory);
  if (expanded == nullptr) {
    failed_ = true;
    return;
  }
  // The result is not checked here, because a directory that could not be created makes the
  // V_chdir below fail.
  if (create) gen_mkdir_p(expanded, 0777);
  // Reflects the latest attempt only: a later success clears an earlier failure, while a null
  // directory leaves the flag as it was.
  failed_ = V_chdir(expanded) == -1;
  gen_free_hook(expanded);
}
