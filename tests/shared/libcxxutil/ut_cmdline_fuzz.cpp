// Splitting a command line into words (quotes, escapes, the dash-first
// form) as a child's command line or a host's option text is split; the
// first input byte picks the form, the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_cmdline.h"
#include "shared/libcxxutil/ut_stringlist.h"
#include "support/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  FuzzInput in(data, size);
  const uint8_t form = in.byte();
  const std::string text = fuzz_c_text(in.rest());
  const bool dash_first = (form & 1) != 0;
  const bool decode = (form & 2) != 0;

  int32_t count = -1;
  char** words = ut_split_command_line(text.c_str(), &count, dash_first, decode);
  if (words != nullptr) {
    if (count < 0 || words[count] != nullptr) std::abort();
    for (int32_t i = 0; i < count; ++i) {
      if (words[i] == nullptr) std::abort();
    }
    // Copies and edits of the split vector, as a caller builds a child's.
    char** copy = ut_copy_argv(words, count);
    int32_t copies = count;
    ut_argv_insert(&copy, &copies, copies / 2, "x");
    if (copies > 1) ut_argv_remove(&copy, &copies, 1);
    char* value = ut_argv_take_option(&copy, &copies, "-o");
    if (value != nullptr) gen_free_hook(value);
    ut_free_argv(copy);
    ut_free_argv(words);
  }
  delete ut_split_command_line_to_list(text.c_str(), dash_first);
  return 0;
}
