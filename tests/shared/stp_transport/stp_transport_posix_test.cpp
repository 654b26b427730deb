// POSIX side of the transport tests: the platform helpers, and checks that
// failed socket operations leave no descriptor open behind them.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "shared/stp_transport/stp_socket_os.h"
#include "shared/stp_transport/stp_transport.h"
#include "stp_transport_test_os.h"

// Real loopback sockets and the process's own descriptor table carry these tests. The hooks give
// the socket tests a close that resets (zero linger time), a SIGPIPE that ends the process unless
// the write is guarded, and the answer that a reset reads as an error, not as a close. The
// descriptor tests compare each step with a count taken earlier or put a socket on number 0, so
// their steps depend on order.
void stpTestSetLingerZero(stp_socket s) {
  linger l{1, 0};
  ASSERT_EQ(setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
}

void stpTestDefaultBrokenPipeAction() { signal(SIGPIPE, SIG_DFL); }

bool stpTestResetReadsAsClose() { return false; }

namespace {

// The count includes the entries "." and ".." and the descriptor opendir itself holds. They are
// the same in each call, so only the difference between two counts means anything.
int openDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST(StpSocketPosixTest, FailedConnectBindAndAcceptLeaveNoDescriptorOpen) {
  STPTransport* t = new STPTransport;
  STPTransportStatus st;
  int32_t port = 0;
  const stp_socket busy = STPTransport::getEphemeralListenSocket(&port, &st);
  ASSERT_EQ(st.code, 0) << st.message;
  const int before = openDescriptors();
  ASSERT_GT(before, 0);

  SCOPED_TRACE("bind to a port another socket listens on");
  EXPECT_EQ(STPTransport::getListenSocket(port, &st), STP_NO_SOCKET);
  EXPECT_STREQ(st.message, "[STPTransport::getListenSocket]: Could not bind to port.");
  EXPECT_EQ(openDescriptors(), before);

  SCOPED_TRACE("connect to a closed port");
  // The listen socket was part of the first count, so from here on one descriptor fewer is
  // expected.
  STPTransport::closeSocket(busy, &st);
  EXPECT_EQ(STPTransport::connectToServer("127.0.0.1", port, &st), STP_NO_SOCKET);
  EXPECT_STREQ(st.message, "[ConnectToServer]: connection refused");
  EXPECT_EQ(openDescriptors(), before - 1);

  SCOPED_TRACE("accept on a socket that does not listen, owned by the transport");
  const stp_socket plain = stp_os_new_stream_socket();
  ASSERT_NE(plain, STP_NO_SOCKET);
  t->startListenOnFD(plain, &st);
  t->handleRead(&st);
  EXPECT_FALSE(t->tryAccept(true, &st));
  EXPECT_STREQ(st.message, "[acceptClient]: Could not accept");
  EXPECT_EQ(openDescriptors(), before - 1);
  t->decRef();
}

TEST(StpSocketPosixTest, DescriptorZeroIsASocketLikeAnyOther) {
  // With descriptor 0 free, the next socket gets it; it must work as a
  // socket and not read as "none".
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  STPTransport* t = new STPTransport;
  STPTransportStatus st;
  int32_t port = 0;
  const stp_socket listenSocket = STPTransport::getEphemeralListenSocket(&port, &st);
  EXPECT_EQ(listenSocket, 0);
  EXPECT_EQ(st.code, 0);
  STPTransport* client = new STPTransport;
  client->connect("127.0.0.1", port, &st);
  EXPECT_EQ(st.code, 0) << st.message;
  t->startListenOnFD(listenSocket, &st);
  EXPECT_EQ(t->getSocket(), 0);
  t->serviceOnce(10000, &st);
  EXPECT_TRUE(t->tryAccept(true, &st)) << st.message;
  EXPECT_TRUE(t->isConnected());
  client->decRef();
  t->decRef();
  // dup2 closes whatever descriptor 0 still names and puts the saved standard input back.
  dup2(saved, 0);
  close(saved);
}

}  // namespace
