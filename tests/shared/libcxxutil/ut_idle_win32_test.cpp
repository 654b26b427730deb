// One turn of the event loop over real Windows objects: loopback TCP
// sockets announced to the hidden window, events as waitable objects, and an
// asynchronous procedure call that ends an alertable wait.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/gen_switch.h"
#include "shared/libcxxutil/ut_clock.h"
#include "shared/libcxxutil/ut_idle.h"
#include "support/idle_recorders.h"
#include "support/message_capture.h"

namespace {

// Runs an IdleNotifier through single event-loop turns against real Winsock sockets, event handles
// and a queued procedure call, with only the clock faked. The fixture installs three hooks that
// report into the globals here: the tick the notifier reads, the wait lengths it chose and the
// number of socket drains. Listeners append "name:event" strings to the fixture's log, so the
// tests compare which callbacks ran, and in what order, as text.
int32_t g_tick = 0;
int32_t fake_tick() { return g_tick; }
std::vector<int32_t> g_waits;
void record_wait(int32_t ms, int32_t) { g_waits.push_back(ms); }
int g_drains = 0;
// Forwards to the real drain after counting, so a test can count drains and still have its socket
// messages handled.
void count_drain(ut_window_handle window) {
  ++g_drains;
  IdleNotifier::drainSocketMessages(window);
}

class IdleWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    // Winsock must be started before tcp_pair makes a socket. WSAStartup returns its error code
    // directly, so zero is the success value.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    previous_source_ = ut_clock_set_tick_source(&fake_tick);
    previous_observer_ = ut_idle_set_wait_observer(&record_wait);
    g_tick = 5000;
    g_waits.clear();
    g_drains = 0;
    // Built after the hooks are installed and the globals reset, so nothing it does reaches the
    // real clock or counts towards an earlier test.
    notifier = std::make_unique<IdleNotifier>(false);
    notifier->setDrainCallback(&count_drain);
  }
  void TearDown() override {
    // The notifier goes first, while the sockets and events its listeners name are still open.
    // WSACleanup comes last because closesocket needs Winsock running.
    notifier.reset();
    ut_idle_set_wait_observer(previous_observer_);
    ut_clock_set_tick_source(previous_source_);
    for (SOCKET s : sockets_) closesocket(s);
    for (HANDLE h : handles_) CloseHandle(h);
    WSACleanup();
  }
  // A connected pair of loopback TCP sockets: {ours, peer}.
  std::pair<SOCKET, SOCKET> tcp_pair() {
    // The port stays zero, so bind picks a free one and getsockname writes it back into address
    // for connect to use. One thread is enough: the listen backlog lets connect finish before
    // accept is called. The listening socket can then be closed without touching the accepted
    // connection. TearDown closes both ends.
    SOCKET server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    EXPECT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(server, 1), 0);
    EXPECT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SOCKET accepted = accept(server, nullptr, nullptr);
    closesocket(server);
    sockets_.push_back(accepted);
    sockets_.push_back(client);
    return {accepted, client};
  }
  HANDLE event() {
    // Manual reset, initially unsignalled: a wait that sees the event leaves it signalled until
    // EventObject calls ResetEvent.
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(h, nullptr);
    handles_.push_back(h);
    return h;
  }

  std::unique_ptr<IdleNotifier> notifier;
  std::vector<std::string> log;

 private:
  UtTickSourceFn previous_source_ = nullptr;
  UtIdleWaitObserver previous_observer_ = nullptr;
  std::vector<SOCKET> sockets_;
  std::vector<HANDLE> handles_;
};

// A socket end that reads what arrived when it is readable.
struct SocketEnd : idle_test::RecordingSocket {
  // The value recv returns ends up in the log entry, so one byte sent by the peer shows as
  // "read1".
  SocketEnd(std::string name, SOCKET s, std::vector<std::string>* log)
      : RecordingSocket(std::move(name), log, static_cast<ut_socket_handle>(s), [s] {
          char buffer[64];
          return recv(s, buffer, sizeof buffer, 0);
        }) {}
};

// An event: being signalled resets it.
struct EventObject : idle_test::RecordingObject {
  EventObject(std::string name, HANDLE h, std::vector<std::string>* log)
      : RecordingObject(std::move(name), reinterpret_cast<uint64_t>(h), log, [](uint64_t handle) {
          ResetEvent(reinterpret_cast<HANDLE>(handle));
          return std::string("signalled");
        }) {}
};

// Returns void because ASSERT_EQ needs that; a failed send leaves only this helper, and the
// calling test goes on.
void send_byte(SOCKET s) { ASSERT_EQ(send(s, "x", 1, 0), 1); }

TEST_F(IdleWin32, ReadablePeerIsDispatchedThroughTheHiddenWindow) {
  auto [mine, peer] = tcp_pair();
  auto [quiet, quiet_peer] = tcp_pair();
  SocketEnd ready("ready", mine, &log), idle("idle", quiet, &log);
  ready.read = idle.read = true;
  notifier->addSocketListener(&ready);
  notifier->addSocketListener(&idle);
  send_byte(peer);
  notifier->notifySocketActivity(1000, true, true);
  EXPECT_EQ(log, std::vector<std::string>({"ready:read1"}));
  EXPECT_GE(g_drains, 1);
  ut_window_handle window = notifier->createdSocketWindow();
  EXPECT_NE(window, UT_NO_WINDOW);
  EXPECT_EQ(notifier->socketWindow(), window);
  HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
  EXPECT_TRUE(IsWindow(hwnd));
  // The same window serves every later turn; it goes with the notifier.
  notifier->notifySocketActivity(0, true, true);
  EXPECT_EQ(notifier->createdSocketWindow(), window);
  notifier.reset();
  EXPECT_FALSE(IsWindow(hwnd));
  (void)quiet_peer;
}

TEST_F(IdleWin32, WaitIsCutShortByTheNextTimer) {
  auto [mine, peer] = tcp_pair();
  SocketEnd end("end", mine, &log);
  end.read = true;
  notifier->addSocketListener(&end);
  struct Timer : TimerListener {
    int fired = 0;
    void timerExpired(int32_t) override { ++fired; }
  } timer;
  // The turn asks for 1000 ms but the timer is due in 30, so the recorded wait is 30. No byte has
  // been sent yet, so the log stays empty.
  notifier->addTimer(&timer, 30);
  notifier->notifySocketActivity(1000, true, true);
  EXPECT_EQ(g_waits, std::vector<int32_t>({30}));
  EXPECT_TRUE(log.empty());
  // The real wait does not move the fake clock; the test advances it from 5000 to 5030 so that the
  // timer is due.
  g_tick += 30;
  notifier->notifyTimers(true);
  EXPECT_EQ(timer.fired, 1);

  // Without a time-out the timers do not shorten the wait; the socket ends it.
  send_byte(peer);
  // The byte is sent beforehand because this wait has no time-out and nothing else here would end
  // it.
  notifier->notifySocketActivity(-1, true, true);
  EXPECT_EQ(g_waits.back(), -1);
  EXPECT_EQ(log, std::vector<std::string>({"end:read1"}));
}

TEST_F(IdleWin32, SecondOfTwoEventsSignalled) {
  MessageSinkCapture quiet;
  // The switch outlives this test, so its value is saved here and put back at the end.
  const bool saved = GSwitch_Get(&FixNotifySocketActivityObjectSignal);
  for (bool fix : {true, false}) {
    SCOPED_TRACE(fix ? "FixNotifySocketActivityObjectSignal on" : "off");
    GSwitch_Set(&FixNotifySocketActivityObjectSignal, fix);
    log.clear();
    g_drains = 0;
    IdleNotifier n(false);
    n.setDrainCallback(&count_drain);
    EventObject first("first", event(), &log), second("second", event(), &log);
    n.addObjectListener(&first);
    n.addObjectListener(&second);
    // Signals the second object, so the result depends on which handle ended the wait. With the
    // switch on, the turn only notes the object and dispatchPendingObjectEvents delivers it; with
    // it off, the turn drains the sockets once and nothing is pending.
    SetEvent(reinterpret_cast<HANDLE>(second.getHandle()));
    n.notifySocketActivity(1000, true, true);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(n.dispatchPendingObjectEvents(), fix);
    if (fix) {
      EXPECT_EQ(log, std::vector<std::string>({"second:signalled"}));
      EXPECT_EQ(g_drains, 0);
    } else {
      EXPECT_TRUE(log.empty());
      EXPECT_EQ(g_drains, 1);
    }
  }
  GSwitch_Set(&FixNotifySocketActivityObjectSignal, saved);
}

TEST_F(IdleWin32, FailedWaitIsReported) {
  // A handle value far above any the process holds (a closed handle's
  // value would soon be given out again).
  EventObject gone("gone", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x3FFFFFFC)), &log);
  notifier->addObjectListener(&gone);
  StderrCapture err;
  notifier->notifySocketActivity(1000, true, true);
  std::string text = err.stop();
  // rfind from position 0 is a starts-with test.
  EXPECT_EQ(text.rfind("Wait failed: ", 0), 0u) << text;
  // Stops here on empty text, since back() needs at least one character.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(g_drains, 0);
  EXPECT_TRUE(log.empty());
}

TEST_F(IdleWin32, ListenerRemovingItselfInOnReadable) {
  auto [mine, peer] = tcp_pair();
  SocketEnd end("end", mine, &log);
  // A freshly connected socket is writable as well as readable. Removal during the read callback
  // must therefore also suppress the write callback, leaving one log entry.
  end.read = end.write = true;
  end.action = [&](const std::string& event) {
    if (event.rfind("read", 0) == 0) notifier->removeSocketListener(&end);
  };
  notifier->addSocketListener(&end);
  send_byte(peer);
  notifier->notifySocketActivity(1000, true, true);
  EXPECT_EQ(log, std::vector<std::string>({"end:read1"}));
  EXPECT_EQ(notifier->socketTable().length, 0);
}

TEST_F(IdleWin32, MoreThanSixtyFourSocketsAllSeenReady) {
  // Above 64, the limit of both WaitForMultipleObjects and a default Winsock fd_set.
  constexpr int kCount = 70;
  std::vector<std::unique_ptr<SocketEnd>> ends;
  for (int i = 0; i < kCount; ++i) {
    auto [mine, peer] = tcp_pair();
    // Held by pointer so that each listener keeps its address when the vector grows; the notifier
    // was given that address.
    ends.push_back(std::make_unique<SocketEnd>("s" + std::to_string(i), mine, &log));
    ends.back()->read = true;
    notifier->addSocketListener(ends.back().get());
    send_byte(peer);
  }
  // Loopback data may still be on its way: turn until every socket has been
  // seen or a turn passes without any.
  size_t before;
  do {
    before = log.size();
    notifier->notifySocketActivity(1000, true, true);
  } while (log.size() < static_cast<size_t>(kCount) && log.size() > before);
  // Exactly 70 entries, with each of the 70 names found below, also proves that no socket was
  // reported twice.
  ASSERT_EQ(log.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_NE(std::find(log.begin(), log.end(), "s" + std::to_string(i) + ":read1"), log.end()) << i;
  }
}

// ---------------------------------------------------------------------------
// The alertable wait of the completions ends when an asynchronous call has run.

IdleNotifier* g_apc_notifier = nullptr;
// Reaches the notifier through a global that must be set before the call is queued. The 21 matches
// the listener's id and the 77 appears in the log.
void CALLBACK signal_completion(ULONG_PTR) { g_apc_notifier->signalCompletion(21, 77); }

TEST_F(IdleWin32, CompletionWaitEndsWhenTheQueuedCallSignals) {
  g_apc_notifier = notifier.get();
  idle_test::RecordingCompletion mine("done", 21, &log);
  notifier->addCompletionListener(&mine);
  // QueueUserAPC needs a thread handle with THREAD_SET_CONTEXT access.
  HANDLE self = OpenThread(THREAD_SET_CONTEXT, FALSE, GetCurrentThreadId());
  ASSERT_NE(self, nullptr);
  // A call queued to the current thread runs only once that thread enters an alertable wait, so
  // the signal arrives inside waitForCompletionOnly without a second thread.
  ASSERT_NE(QueueUserAPC(&signal_completion, self, 0), 0u);
  notifier->waitForCompletionOnly(&mine);
  CloseHandle(self);
  EXPECT_EQ(log, std::vector<std::string>({"done:77"}));
  g_apc_notifier = nullptr;
}

}  // namespace
