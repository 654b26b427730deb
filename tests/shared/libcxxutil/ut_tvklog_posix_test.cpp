// The logging client reading the host's buffer from a real pthread key.
#include <pthread.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "shared/libcxxutil/ut_tvklog.h"
#include "support/fake_log_host.h"

namespace {

TEST(LogClientPosix, FindsTheBufferThroughThePlatformTlsSlot) {
  FakeLogHost host;
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, nullptr), 0);
  host.tls_mode = FakeLogHost::TlsMode::PlatformIndex;
  host.set_platform_tls_index(static_cast<uint32_t>(key));
  host.register_table();

  KestoLog_message("AB", "first");  // slot still empty: the host's getter serves
  ASSERT_EQ(pthread_setspecific(key, host.buffer()), 0);
  errno = 71;
  KestoLog_message("AB", "second");
  EXPECT_EQ(errno, 71);
  EXPECT_EQ(host.get_thread_buffer_calls, 1);
  EXPECT_EQ(KestoLog_thread_buffer(), host.buffer());

  host.buffer()->busy = 1;  // the slot's buffer is claimed: dropped
  KestoLog_message("AB", "dropped");
  host.buffer()->busy = 0;

  ASSERT_EQ(pthread_setspecific(key, nullptr), 0);
  KestoLog_message("AB", "third");  // empty slot: back to the host's getter
  EXPECT_EQ(host.get_thread_buffer_calls, 2);

  auto r = host.records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].text, "first");
  EXPECT_EQ(r[1].text, "second");
  EXPECT_EQ(r[2].text, "third");
  pthread_key_delete(key);
}

}  // namespace
