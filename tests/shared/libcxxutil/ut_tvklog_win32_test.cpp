// The logging client reading the host's buffer from a real Windows TLS slot.
#include <windows.h>

#include <gtest/gtest.h>

#include "shared/libcxxutil/ut_tvklog.h"
#include "support/fake_log_host.h"

namespace {

TEST(LogClientWin32, FindsTheBufferThroughThePlatformTlsSlot) {
  FakeLogHost host;
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  host.tls_mode = FakeLogHost::TlsMode::PlatformIndex;
  host.set_platform_tls_index(slot);
  host.register_table();

  KestoLog_message("AB", "first");  // slot still empty: the host's getter serves
  ASSERT_TRUE(TlsSetValue(slot, host.buffer()));
  // TlsGetValue clears the last error when it succeeds; the caller's stays.
  SetLastError(1234);
  KestoLog_message("AB", "second");
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_EQ(host.get_thread_buffer_calls, 1);
  EXPECT_EQ(KestoLog_thread_buffer(), host.buffer());

  host.buffer()->busy = 1;  // the slot's buffer is claimed: dropped
  SetLastError(99);
  KestoLog_message("AB", "dropped");
  EXPECT_EQ(GetLastError(), 99u);
  host.buffer()->busy = 0;

  ASSERT_TRUE(TlsSetValue(slot, nullptr));
  KestoLog_message("AB", "third");  // empty slot: back to the host's getter
  EXPECT_EQ(host.get_thread_buffer_calls, 2);

  auto r = host.records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].text, "first");
  EXPECT_EQ(r[1].text, "second");
  EXPECT_EQ(r[2].text, "third");
  TlsFree(slot);
}

}  // namespace
