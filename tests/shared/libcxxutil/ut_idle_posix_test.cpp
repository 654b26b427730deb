// One turn of the event loop over real descriptors: socket pairs for the
// sockets, eventfds and pipes for the waitable objects, a signal for the
// asynchronous call that ends an alertable wait.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/gen_switch.h"
#include "shared/libcxxutil/ut_clock.h"
#include "shared/libcxxutil/ut_idle.h"
#include "support/idle_recorders.h"
#include "support/message_capture.h"

namespace {

int32_t g_tick = 0;
int32_t fake_tick() { return g_tick; }
std::vector<int32_t> g_waits;
void record_wait(int32_t ms, int32_t) { g_waits.push_back(ms); }
int g_drains = 0;
void count_drain(ut_window_handle) { ++g_drains; }

class IdlePosix : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_source_ = ut_clock_set_tick_source(&fake_tick);
    previous_observer_ = ut_idle_set_wait_observer(&record_wait);
    g_tick = 5000;
    g_waits.clear();
    g_drains = 0;
    notifier.setDrainCallback(&count_drain);
  }
  void TearDown() override {
    ut_idle_set_wait_observer(previous_observer_);
    ut_clock_set_tick_source(previous_source_);
    for (int fd : fds_) close(fd);
  }
  // A connected pair of stream sockets: {ours, peer}.
  std::pair<int, int> socket_pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
    return {sv[0], sv[1]};
  }
  // A connected pair of loopback TCP sockets: {ours, peer}.
  std::pair<int, int> tcp_pair() {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(server, 1), 0);
    EXPECT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int accepted = accept(server, nullptr, nullptr);
    close(server);
    fds_.push_back(accepted);
    fds_.push_back(client);
    return {accepted, client};
  }
  int event_fd() {
    int fd = eventfd(0, EFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }

  IdleNotifier notifier{false};
  std::vector<std::string> log;

 private:
  UtTickSourceFn previous_source_ = nullptr;
  UtIdleWaitObserver previous_observer_ = nullptr;
  std::vector<int> fds_;
};

// A socket end that reads what arrived when it is readable.
struct SocketEnd : idle_test::RecordingSocket {
  SocketEnd(std::string name, int fd, std::vector<std::string>* log)
      : RecordingSocket(std::move(name), log, fd, [fd] {
          char buffer[64];
          return static_cast<int>(recv(fd, buffer, sizeof buffer, MSG_DONTWAIT));
        }) {}
};

// An eventfd: being signalled reads its counter, which is recorded.
struct EventObject : idle_test::RecordingObject {
  EventObject(std::string name, int fd, std::vector<std::string>* log)
      : RecordingObject(std::move(name), static_cast<uint64_t>(fd), log, [](uint64_t handle) {
          uint64_t value = 0;
          if (::read(static_cast<int>(handle), &value, sizeof value) < 0) value = 0;
          return std::to_string(value);
        }) {}
};

void send_byte(int fd) { ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1); }

TEST_F(IdlePosix, ReadablePeerIsDispatchedAndIdleOneIsNot) {
  auto [mine, peer] = socket_pair();
  auto [quiet, quiet_peer] = socket_pair();
  SocketEnd ready("ready", mine, &log), idle("idle", quiet, &log);
  ready.read = idle.read = true;
  notifier.addSocketListener(&ready);
  notifier.addSocketListener(&idle);
  send_byte(peer);
  notifier.notifySocketActivity(1000, true, true);
  EXPECT_EQ(log, std::vector<std::string>({"ready:read1"}));
  EXPECT_EQ(g_drains, 1);  // socket readiness is the window-input case
  EXPECT_EQ(notifier.socketWindow(), UT_NO_WINDOW);
  (void)quiet_peer;
}

TEST_F(IdlePosix, WaitIsCutShortByTheNextTimer) {
  auto [mine, peer] = socket_pair();
  SocketEnd end("end", mine, &log);
  end.read = true;
  notifier.addSocketListener(&end);
  struct Timer : TimerListener {
    int fired = 0;
    void timerExpired(int32_t) override { ++fired; }
  } timer;
  notifier.addTimer(&timer, 30);
  notifier.notifySocketActivity(1000, true, true);
  // The wait was for the timer's 30 ms, it timed out and dispatched nothing.
  EXPECT_EQ(g_waits, std::vector<int32_t>({30}));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(g_drains, 0);
  g_tick += 30;
  notifier.notifyTimers(true);
  EXPECT_EQ(timer.fired, 1);

  // Without a time-out the timers do not shorten the wait; the socket ends it.
  send_byte(peer);
  notifier.notifySocketActivity(-1, true, true);
  EXPECT_EQ(g_waits.back(), -1);
  EXPECT_EQ(log, std::vector<std::string>({"end:read1"}));
}

TEST_F(IdlePosix, SecondOfTwoObjectsSignalled) {
  MessageSinkCapture quiet;
  const bool saved = GSwitch_Get(&FixNotifySocketActivityObjectSignal);
  for (bool fix : {true, false}) {
    SCOPED_TRACE(fix ? "FixNotifySocketActivityObjectSignal on" : "off");
    GSwitch_Set(&FixNotifySocketActivityObjectSignal, fix);
    log.clear();
    g_drains = 0;
    IdleNotifier n(false);
    n.setDrainCallback(&count_drain);
    EventObject first("first", event_fd(), &log), second("second", event_fd(), &log);
    n.addObjectListener(&first);
    n.addObjectListener(&second);
    uint64_t one = 1;
    ASSERT_EQ(write(static_cast<int>(second.getHandle()), &one, sizeof one), 8);
    n.notifySocketActivity(1000, true, true);
    // The signal leaves the object's pending flag set; the object side is
    // dispatched apart from the sockets.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(n.dispatchPendingObjectEvents(), fix);
    if (fix) {
      EXPECT_EQ(log, std::vector<std::string>({"second:1"}));
      EXPECT_EQ(g_drains, 0);
    } else {
      // The last handle's signal is taken for window input.
      EXPECT_TRUE(log.empty());
      EXPECT_EQ(g_drains, 1);
    }
  }
  GSwitch_Set(&FixNotifySocketActivityObjectSignal, saved);
}

TEST_F(IdlePosix, ObjectsThatAreNotWaitableStayOutOfTheWait) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EventObject skipped("skipped", event_fd(), &log);
  skipped.waitable = false;
  struct PipeObject : ObjectListener {
    PipeObject(int fd, std::vector<std::string>* log) : ObjectListener(static_cast<uint64_t>(fd)), log_(log) {}
    bool isWaitable() override { return true; }
    uint64_t getHandle() override { return handle; }
    void onSignalled() override {
      char c;
      if (read(static_cast<int>(handle), &c, 1) == 1) log_->push_back(std::string("pipe:") + c);
    }
    std::vector<std::string>* log_;
  } pipe_end(fds[0], &log);
  uint64_t one = 1;
  ASSERT_EQ(write(static_cast<int>(skipped.getHandle()), &one, sizeof one), 8);
  notifier.addObjectListener(&skipped);
  notifier.addObjectListener(&pipe_end);
  ASSERT_EQ(write(fds[1], "p", 1), 1);
  notifier.notifySocketActivity(1000, true, true);
  // The next dispatching turn runs the pending object first and then polls.
  notifier.notifySocketActivity(0, true, true);
  EXPECT_EQ(log, std::vector<std::string>({"pipe:p"}));
  close(fds[0]);
  close(fds[1]);
}

TEST_F(IdlePosix, FailedWaitIsReportedAndTheTurnGoesOn) {
  // A descriptor number that is surely closed, far above the ones in use.
  int fd = fcntl(0, F_DUPFD, 900);
  ASSERT_GE(fd, 900);
  close(fd);
  EventObject gone("gone", fd, &log);
  notifier.addObjectListener(&gone);
  auto [mine, peer] = socket_pair();
  SocketEnd end("end", mine, &log);
  end.read = true;
  notifier.addSocketListener(&end);
  send_byte(peer);
  StderrCapture err;
  notifier.notifySocketActivity(1000, true, true);
  EXPECT_EQ(err.stop(), "Wait failed: Bad file descriptor\n");
  EXPECT_EQ(g_drains, 0);
  EXPECT_EQ(log, std::vector<std::string>({"end:read1"}));  // the socket poll still ran
}

TEST_F(IdlePosix, ListenerRemovingItselfInOnReadable) {
  auto [mine, peer] = socket_pair();
  SocketEnd end("end", mine, &log);
  end.read = end.write = true;
  end.action = [&](const std::string& event) {
    if (event.rfind("read", 0) == 0) notifier.removeSocketListener(&end);
  };
  notifier.addSocketListener(&end);
  send_byte(peer);
  notifier.notifySocketActivity(1000, true, true);
  EXPECT_EQ(log, std::vector<std::string>({"end:read1"}));  // no onWritable
  EXPECT_EQ(notifier.socketTable().length, 0);
}

TEST_F(IdlePosix, MoreThanSixtyFourSocketsAllSeenReady) {
  constexpr int kCount = 70;
  std::vector<std::unique_ptr<SocketEnd>> ends;
  for (int i = 0; i < kCount; ++i) {
    auto [mine, peer] = socket_pair();
    ends.push_back(std::make_unique<SocketEnd>("s" + std::to_string(i), mine, &log));
    ends.back()->read = true;
    notifier.addSocketListener(ends.back().get());
    send_byte(peer);
  }
  notifier.notifySocketActivity(1000, true, true);
  ASSERT_EQ(log.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_NE(std::find(log.begin(), log.end(), "s" + std::to_string(i) + ":read1"), log.end()) << i;
  }
}

TEST_F(IdlePosix, ReadinessMatchesTheWantsOfEachListener) {
  // Writable but not readable; a listener that wants both gets only write,
  // and one that wants only read gets nothing.
  auto [a, a_peer] = socket_pair();
  auto [b, b_peer] = socket_pair();
  SocketEnd both("both", a, &log), reader("reader", b, &log);
  both.read = both.write = true;
  reader.read = true;
  notifier.addSocketListener(&both);
  notifier.addSocketListener(&reader);
  notifier.notifySocketActivity(0, true, true);
  EXPECT_EQ(log, std::vector<std::string>({"both:write"}));

  (void)a_peer;
  (void)b_peer;
}

TEST_F(IdlePosix, OutOfBandDataIsTheExceptionalEvent) {
  auto [mine, peer] = tcp_pair();
  SocketEnd end("end", mine, &log);
  end.except = true;
  notifier.addSocketListener(&end);
  notifier.notifySocketActivity(0, true, true);
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(send(peer, "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
  notifier.notifySocketActivity(1000, true, true);
  EXPECT_EQ(log, std::vector<std::string>({"end:except"}));
}

TEST_F(IdlePosix, SocketIsBlockingAgainAfterTheTurnWhenItAsks) {
  auto [mine, peer] = socket_pair();
  ASSERT_EQ(fcntl(mine, F_SETFL, fcntl(mine, F_GETFL) | O_NONBLOCK), 0);
  SocketEnd end("end", mine, &log);
  end.read = true;
  end.restore = true;
  notifier.addSocketListener(&end);
  notifier.notifySocketActivity(0, true, true);
  EXPECT_EQ(fcntl(mine, F_GETFL) & O_NONBLOCK, 0);
  (void)peer;
}

// ---------------------------------------------------------------------------
// The alertable wait of the completions ends when a signal handler has run.

IdleNotifier* g_signal_notifier = nullptr;
void signal_completion(int) { g_signal_notifier->signalCompletion(21, 77); }

TEST_F(IdlePosix, CompletionWaitEndsWhenTheSignalHandlerSignals) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = &signal_completion;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  g_signal_notifier = &notifier;
  idle_test::RecordingCompletion mine("done", 21, &log);
  notifier.addCompletionListener(&mine);
  // Whenever the signal lands (before the wait, between the check and the
  // wait, or during it) the wait ends.
  pthread_t main_thread = pthread_self();
  std::thread sender([main_thread] { pthread_kill(main_thread, SIGUSR1); });
  notifier.waitForCompletionOnly(&mine);
  sender.join();
  EXPECT_EQ(log, std::vector<std::string>({"done:77"}));
  sigaction(SIGUSR1, &previous, nullptr);
  g_signal_notifier = nullptr;
}

}  // namespace
