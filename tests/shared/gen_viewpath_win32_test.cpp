// Windows-only viewpathing behaviour: streams opened through the layer keep
// their system handles out of child processes.
#include <windows.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>

#include "shared/gen_viewpath.h"
#include "support/viewpath_tree.h"

namespace {

// The inherit flag belongs to the system handle, so the stream is followed through its descriptor
// to that handle. A failed query leaves the flags at 0 and is recorded as a test failure.
bool inherited(FILE* stream) {
  DWORD flags = 0;
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  EXPECT_TRUE(GetHandleInformation(handle, &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Both ways of opening must start without inheritance, and the flag has to follow the setter in
// both directions.
TEST_F(ViewpathTree, StreamsAreNotInheritedUnlessAskedFor) {
  dir_.write_file("top/s.txt", "s");
  FILE* streams[] = {V_fopen("s.txt", "rb"), gen_raw_fopen("s.txt", "rb")};
  for (FILE* stream : streams) {
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(inherited(stream));
    gen_set_stream_inherit(stream, true);
    EXPECT_TRUE(inherited(stream));
    gen_set_stream_inherit(stream, false);
    EXPECT_FALSE(inherited(stream));
    EXPECT_EQ(gen_fclose(stream), 0);
  }
}

}  // namespace
