// Connection, Auth and framing of the client against the scripted daemon: framing faults, timeouts,
// a peer that goes away, the connect window, signals, peer credentials and descriptor hygiene.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "coffer/coffer_client.h"
#include "coffer_client/frame_header.h"
#include "fake_coffer_daemon.h"
#include "test_support.h"

namespace coffer {
namespace {

using testing::CountOpenFds;
using testing::FakeCofferDaemon;
using testing::Frame;
using testing::Script;
using testing::ServeOnce;
using testing::Step;
using Clock = std::chrono::steady_clock;

// Drives CofferClient over a real Unix socket against a daemon that plays one queued script for a
// connection, and compares the returned code and the LastError text. A request goes through
// connect, a check of the peer's uid, the Auth frame and its reply, then the request frame and its
// reply; the scripts break off or slow down that path at a chosen step. Scripts therefore have to
// be pushed before the call that uses them. Timeouts are given in seconds and connect windows in
// milliseconds, and the errno numbers in the texts are those of Linux.
const std::string kAuthOk = R"({"code":0,"module":"svc"})";
const std::string kReplyOk = R"({"code":0,"value":"v"})";

std::string Header(uint32_t n) {
  // Most significant byte first: 10 becomes 00 00 00 0A. The initializer list keeps the zero
  // bytes, which a C string would cut off. Building the header here, not with EncodeFrameLength,
  // keeps an encoder mistake from hiding a matching decoder mistake.
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

// A reply of exactly `size` bytes that the client accepts.
std::string PaddedReply(std::size_t size) {
  // The head is 19 characters and the tail 2, so a reply of 4194304 bytes carries 4194283 times
  // 'x'. A size below 21 would wrap the unsigned subtraction and make the string constructor
  // throw.
  const std::string head = R"({"code":0,"value":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// A script that accepts Auth, reads the request and then plays `tail`.
Script AfterRequest(std::vector<Step> tail) {
  // The first ReadFrame takes the Auth frame and the second the request, so the tail starts only
  // when the client is already waiting for its answer.
  Script s = {Step::ReadFrame(), Step::Reply(kAuthOk), Step::ReadFrame()};
  s.insert(s.end(), tail.begin(), tail.end());
  return s;
}

// GoogleTest builds a new fixture for each test, so the daemon starts without scripts and its
// connection count starts at zero.
class CofferTransportTest : public ::testing::Test {
 protected:
  // An ignored SIGPIPE is inherited from the parent process and would hide a send that raises the
  // signal, so the default action is set again before each test.
  void SetUp() override { ::signal(SIGPIPE, SIG_DFL); }
  // A window of 0 means a single connect attempt, so by default a connect failure shows at once.
  CofferClient MakeClient(int rpc_timeout_sec = 5, int window_ms = 0) {
    return CofferClient(daemon_.SocketPath(), "mod", rpc_timeout_sec, window_ms);
  }
  FakeCofferDaemon daemon_;
};

// One script with the code and the exact LastError text it must lead to; the text is empty when
// the call succeeds.
struct FaultCase {
  const char* label;
  Script script;
  ClientError rc;
  std::string text;
};

TEST_F(CofferTransportTest, HandlesReplyFramingFaults) {
  // The oversized rows send a header and no body, so the client has to refuse on the length alone;
  // 4194304 bytes is the largest length it takes. In the Auth rows code 9 gives kAuthFailed and 4
  // gives kPermissionDenied, while an unknown code or a reply that is not JSON gives kRecvFailed.
  // The service's msg becomes the error text if there is one, otherwise "Auth failed". The code
  // 4294967296 is 2^32: cut to 32 bits it would read as 0 and pass for success.
  const std::vector<FaultCase> cases = {
      {"zero length", AfterRequest({Step::Raw(Header(0))}), kRecvFailed,
       "recv response failed: zero-length response (protocol error)"},
      {"one byte over the cap", AfterRequest({Step::Raw(Header(4194305))}), kRecvFailed,
       "recv response failed: response too large (4194305 bytes, max 4194304)"},
      {"largest header", AfterRequest({Step::Raw(Header(0xFFFFFFFFu))}), kRecvFailed,
       "recv response failed: response too large (4294967295 bytes, max 4194304)"},
      {"exactly the cap", AfterRequest({Step::Reply(PaddedReply(4194304))}), kOk, ""},
      {"close inside the header", AfterRequest({Step::Raw(Header(10).substr(0, 2)), Step::Close()}),
       kRecvFailed, "recv response failed: connection closed by server while reading length header"},
      {"close before the header", AfterRequest({Step::Close()}), kRecvFailed,
       "recv response failed: connection closed by server while reading length header"},
      {"close inside the body", AfterRequest({Step::Raw(Header(10) + "{\"co"), Step::Close()}), kRecvFailed,
       "recv response failed: connection closed by server after 4/10 body bytes"},
      {"trickled reply", AfterRequest({Step::Trickle(Frame(kReplyOk), 2)}), kOk, ""},
      {"header then pause then body",
       AfterRequest({Step::Raw(Header(kReplyOk.size())), Step::Delay(50), Step::Raw(kReplyOk)}), kOk, ""},
      {"auth closed",
       {Step::ReadFrame(), Step::Close()},
       kRecvFailed,
       "recv response failed: connection closed by server while reading length header"},
      {"auth zero length",
       {Step::ReadFrame(), Step::Raw(Header(0))},
       kRecvFailed,
       "recv response failed: zero-length response (protocol error)"},
      {"auth refused with text",
       {Step::ReadFrame(), Step::Reply(R"({"code":9,"msg":"unknown module"})")},
       kAuthFailed,
       "unknown module"},
      {"auth refused without text",
       {Step::ReadFrame(), Step::Reply(R"({"code":4})")},
       kPermissionDenied,
       "Auth failed"},
      {"auth unknown code", {Step::ReadFrame(), Step::Reply(R"({"code":99,"msg":"x"})")}, kRecvFailed, "x"},
      {"auth code beyond 32 bits",
       {Step::ReadFrame(), Step::Reply(R"({"code":4294967296})")},
       kRecvFailed,
       "Auth failed"},
      {"auth not JSON", {Step::ReadFrame(), Step::Reply("garbage")}, kRecvFailed, "Auth failed"},
      {"auth without module",
       {Step::ReadFrame(), Step::Reply(R"({"code":0})"), Step::ReadFrame(), Step::Reply(kReplyOk)},
       kOk,
       ""},
  };
  // One client serves all rows, so a failure must not spoil the next request, and a row with kOk
  // shows that success clears the error text of the row before.
  CofferClient client = MakeClient();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    daemon_.Push(cases[i].script);
    std::string value = "old";
    EXPECT_EQ(client.GetSecret("walk", value), cases[i].rc);
    EXPECT_EQ(client.LastError(), cases[i].text);
    // The total grows by one a row, which keeps scripts and rows in step.
    EXPECT_TRUE(daemon_.WaitForConnections(i + 1));
  }
}

TEST_F(CofferTransportTest, ConnectReturnsAuthenticatedDescriptor) {
  daemon_.Push({Step::ReadFrame(), Step::Reply(kAuthOk), Step::ReadFrame(), Step::Reply(kReplyOk)});
  CofferClient client = MakeClient();
  // Connect plays the Auth exchange itself, so the descriptor is ready for requests. It belongs to
  // the caller, who closes it below.
  const int fd = client.Connect();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "the service socket must not leak into child programs";
  // SendRequest adds the length header and ReceiveResponse strips it: the caller passes and gets
  // bare JSON.
  EXPECT_TRUE(client.SendRequest(fd, R"({"method":"Custom"})"));
  std::string body;
  EXPECT_TRUE(client.ReceiveResponse(fd, body));
  EXPECT_EQ(body, kReplyOk);
  ::close(fd);
  ASSERT_TRUE(daemon_.WaitForConnections(1));
  // The Auth frame is recorded first, so the request is the last one.
  EXPECT_EQ(daemon_.Connections()[0].frames.back(), R"({"method":"Custom"})");
}

TEST_F(CofferTransportTest, ReceiveTimeoutNamesTheTimeout) {
  // The daemon stays silent for 2500 ms with the connection open, longer than the client's 1 s, so
  // the client meets its timeout and not a close.
  daemon_.Push(AfterRequest({Step::Delay(2500)}));
  CofferClient client = MakeClient(1);
  std::string value;
  EXPECT_EQ(client.GetSecret("walk", value), kRecvFailed);
  EXPECT_EQ(
      client.LastError(),
      "recv response failed while reading length header: errno=11 (Resource temporarily unavailable); recv "
      "timed out (rpc_timeout_sec elapsed waiting for server response)");
}

TEST_F(CofferTransportTest, SendTimeoutNamesTheTimeout) {
  // The daemon stops reading after Auth, so a large request fills the socket buffer.
  daemon_.Push({Step::ReadFrame(), Step::Reply(kAuthOk), Step::AwaitClose()});
  CofferClient client = MakeClient(1);
  std::string value;
  // The name alone is 8388608 bytes. That is above the cap on replies, which does not apply to
  // requests, so the failure comes from the blocked send.
  EXPECT_EQ(client.GetSecret(std::string(8u << 20, 'n'), value), kSendFailed);
  const std::string text = client.LastError();
  // rfind with position 0 tests for a prefix. How many bytes went out depends on the kernel's
  // buffers, so only the text around that count is compared.
  EXPECT_EQ(text.rfind("send request failed while sending body (", 0), 0u) << text;
  EXPECT_NE(text.find(" bytes): errno=11 (Resource temporarily unavailable); send timed out (rpc_timeout_sec "
                      "elapsed before server accepted the request)"),
            std::string::npos)
      << text;
}

// The timeout is one budget for the whole request: a service that keeps every single wait short (a byte
// at a time, two pauses each below the timeout, a request taken in slow sips) still ends the request once
// the budget is spent, at whichever step it then is.
TEST_F(CofferTransportTest, RequestEndsAtOneDeadlineHoweverSlowlyTheServiceAnswers) {
  const std::string recv_timeout =
      "errno=11 (Resource temporarily unavailable); recv timed out (rpc_timeout_sec elapsed waiting for "
      "server response)";
  const std::string send_timeout =
      "errno=11 (Resource temporarily unavailable); send timed out (rpc_timeout_sec elapsed before server "
      "accepted the request)";
  // The texts hold byte counts that vary with timing, so a row gives just the fixed start and end.
  struct Case {
    const char* label;
    Script script;
    std::string name;  // of the requested secret: its size sets the request's
    ClientError rc;
    std::string prefix;
    std::string suffix;
  };
  // The pauses add up to 600 + 600 = 1200 ms against a budget of 1000, although neither exceeds
  // it; a timeout restarted for each receive would let that row succeed. In the last row 2 MiB
  // taken 32 KiB at a time need 64 sips 100 ms apart, about 6.4 s. The second row leaves open
  // whether the header or the body is cut, because four header bytes 300 ms apart end close to the
  // deadline.
  const std::vector<Case> cases = {
      {"auth reply a byte at a time",
       {Step::ReadFrame(), Step::Trickle(Frame(kAuthOk), 300), Step::ReadFrame(), Step::Reply(kReplyOk)},
       "walk",
       kRecvFailed,
       "recv response failed while reading body (got ",
       recv_timeout},
      {"reply a byte at a time", AfterRequest({Step::Trickle(Frame(kReplyOk), 300)}), "walk", kRecvFailed,
       "recv response failed while reading ", recv_timeout},
      {"two pauses each shorter than the timeout",
       {Step::ReadFrame(), Step::Delay(600), Step::Reply(kAuthOk), Step::ReadFrame(), Step::Delay(600),
        Step::Reply(kReplyOk)},
       "walk",
       kRecvFailed,
       "recv response failed while reading length header: ",
       recv_timeout},
      {"request taken in slow sips",
       {Step::ReadFrame(), Step::Reply(kAuthOk), Step::ReadFrameSlowly(32u << 10, 100),
        Step::Reply(kReplyOk)},
       std::string(2u << 20, 'n'),
       kSendFailed,
       "send request failed while sending body (",
       send_timeout},
  };
  CofferClient client = MakeClient(1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    daemon_.Push(c.script);
    std::string value = "old";
    // The budget belongs to the call and not to the client: the shared client has to start a new
    // one for each row.
    EXPECT_EQ(client.GetSecret(c.name, value), c.rc);
    const std::string text = client.LastError();
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    // On a shorter text the subtraction below would wrap and substr would throw, hiding the real
    // message.
    ASSERT_GE(text.size(), c.suffix.size()) << text;
    EXPECT_EQ(text.substr(text.size() - c.suffix.size()), c.suffix) << text;
    // A failed request leaves the caller's string as it was.
    EXPECT_EQ(value, "old");
    EXPECT_TRUE(daemon_.WaitForConnections(i + 1));
  }
}

TEST_F(CofferTransportTest, ConnectWindowEndsWithTheRequestDeadline) {
  // The directory exists and the socket does not, so connect fails at once with "No such file" and
  // the client keeps retrying.
  const std::string missing = daemon_.Directory() + "/absent.sock";
  const int window_ms = 60000;
  // The request timeout of 1 s lies far inside the window of 60 s, and the earlier of the two
  // limits ends the retries.
  CofferClient client(missing, "mod", 1, window_ms);
  std::string value;
  EXPECT_EQ(client.GetSecret("walk", value), kConnectFailed);
  const std::string text = client.LastError();
  const std::string waited = " (waited ";
  const std::size_t at = text.find(waited);
  ASSERT_NE(at, std::string::npos) << text;
  // Reported on the window's text: about the 1 s of the request, far from the window's minute.
  EXPECT_LT(std::stol(text.substr(at + waited.size())), window_ms / 2) << text;
}

TEST_F(CofferTransportTest, PeerThatStopsReadingGivesBrokenPipeNotSignal) {
  // The process keeps the default SIGPIPE action: a send without MSG_NOSIGNAL would end the test run.
  daemon_.Push({Step::ReadFrame(), Step::ShutRead(), Step::Reply(kAuthOk), Step::AwaitClose()});
  CofferClient client = MakeClient();
  std::string value;
  // The script shuts the reading side before it answers Auth. When the client sees that answer the
  // pipe is already broken, so the very first write of the request fails, at the length header.
  // With the opposite order the header might still get through.
  EXPECT_EQ(client.GetSecret("walk", value), kSendFailed);
  EXPECT_EQ(client.LastError(),
            "send request failed while sending length header: errno=32 (Broken pipe); server closed the "
            "connection mid-transfer (service restart / crash / request rejected by server)");
}

TEST_F(CofferTransportTest, SingleAttemptWithoutWindow) {
  // The socket file stays behind without a listener, which gives errno 111; a missing file gives
  // errno 2, as in the second half.
  daemon_.Stop();
  CofferClient refused(daemon_.SocketPath(), "mod", 5, 0);
  std::string value;
  EXPECT_EQ(refused.GetSecret("walk", value), kConnectFailed);
  EXPECT_EQ(refused.LastError(),
            "connect(" + daemon_.SocketPath() + ") failed: errno=111, message=Connection refused");

  const std::string missing = daemon_.Directory() + "/absent.sock";
  // A negative window behaves like 0: one attempt and a text without a waiting time.
  CofferClient absent(missing, "mod", 5, -5);
  EXPECT_EQ(absent.Connect(), -1);
  EXPECT_EQ(absent.LastError(),
            "connect(" + missing + ") failed: errno=2, message=No such file or directory");
}

TEST_F(CofferTransportTest, WindowRetriesUntilDeadline) {
  const std::string missing = daemon_.Directory() + "/absent.sock";
  // Here the window of 300 ms ends long before the 5 s timeout, the reverse of the deadline test
  // above.
  CofferClient client(missing, "mod", 5, 300);
  const auto start = Clock::now();
  std::string value;
  EXPECT_EQ(client.GetSecret("walk", value), kConnectFailed);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // The limit is 10 ms below the window to allow for rounding in the two clocks' readings.
  EXPECT_GE(waited, 290);
  const std::string text = client.LastError();
  // The final error may be the timeout of the window, 110, or that of the last attempt, 2. Both
  // are accepted, since it depends on where the deadline falls.
  const bool window_errno = text.rfind("connect(" + missing + ") failed: errno=110, message=", 0) == 0 ||
                            text.rfind("connect(" + missing + ") failed: errno=2, message=", 0) == 0;
  EXPECT_TRUE(window_errno) << text;
  EXPECT_NE(text.find(" ms for service); service may be down or still starting"), std::string::npos) << text;
}

// Sends SIGUSR1 to one thread until stopped; the handler is installed without SA_RESTART so blocking
// calls in that thread really see EINTR.
class SignalPelter {
 public:
  // The target thread must outlive this object, because signalling a thread that has ended is
  // undefined. The handler is in place before the sender starts, as the default action of SIGUSR1
  // would end the process.
  explicit SignalPelter(pthread_t target) : target_(target) {
    struct sigaction sa {};
    // An empty handler is needed: an ignored signal would not interrupt a blocking call.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        ::pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~SignalPelter() {
    stop_.store(true);
    // The sender is joined before the old action returns. Otherwise a late signal could meet the
    // default action and end the test run.
    thread_.join();
    ::sigaction(SIGUSR1, &old_, nullptr);
  }

 private:
  pthread_t target_;
  struct sigaction old_ {};
  // Written by the destroying thread and read by the sender, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(CofferTransportTest, LateServiceIsReachedInsideTheWindowDespiteSignals) {
  FakeCofferDaemon::Options options;
  // The daemon already has its path but does not listen yet, so the client can be built first.
  options.start = false;
  FakeCofferDaemon late(options);
  // A signal about every 5 ms means some 40 of them during the 200 ms pause, and more while the
  // reply arrives byte by byte, so interrupted receives are practically certain.
  late.Push(AfterRequest({Step::Delay(200), Step::Trickle(Frame(kReplyOk), 1)}));
  CofferClient client(late.SocketPath(), "mod", 5, 10000);

  std::atomic<int> rc{-100};
  std::string value;
  std::thread caller([&] {
    // Built inside the calling thread, so the signals hit the thread that runs GetSecret. It is
    // destroyed at the end of the lambda, while that thread still exists.
    SignalPelter pelter(::pthread_self());
    rc = client.GetSecret("walk", value);
  });
  // Whenever the service appears inside the window the call must succeed; the pause only makes the first
  // attempts find no socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  late.Start();
  // value is a plain string written by the other thread; only the join makes it right to read it
  // here.
  caller.join();
  EXPECT_EQ(rc.load(), kOk) << client.LastError();
  EXPECT_EQ(value, "v");
}

TEST_F(CofferTransportTest, ReceiveAndSendSurviveSignals) {
  // The pauses of 100 and 300 ms keep the client blocked in both receives while signals arrive.
  daemon_.Push({Step::ReadFrame(), Step::Delay(100), Step::Reply(kAuthOk), Step::ReadFrame(),
                Step::Delay(300), Step::Reply(kReplyOk)});
  CofferClient client = MakeClient();
  std::string value;
  ClientError rc;
  {
    SignalPelter pelter(::pthread_self());
    // A name of 1 MiB makes the send long enough to be interrupted partway. The client has to go
    // on after the bytes already taken, since starting again would corrupt the frame.
    rc = client.GetSecret(std::string(1u << 20, 'n'), value);
  }
  EXPECT_EQ(rc, kOk) << client.LastError();
  EXPECT_EQ(value, "v");
}

// A service under an account of its own is accepted only when VOPA_COFFER_SERVICE_UID names exactly that
// account; every refusal says which uids it expected and how the setting stood.
TEST_F(CofferTransportTest, ServiceUnderAnotherUserNeedsItsUidInTheSetting) {
  // As the test runs as root, root's uid and the client's own are both 0, which is why the
  // expected texts say "uid 0 or 0".
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen under another uid";
  struct Case {
    const char* label;
    const char* setting;  // nullptr: unset
    ClientError rc;
    std::string expected;  // after "service runs as uid 65534, "
  };
  // An empty setting counts as unset. "65534x" begins with the right uid, so a parser that stopped
  // at the x would accept it. 4294967295 is the 32-bit form of -1, which system calls take as "no
  // uid", so it is refused although it is a number that fits.
  const std::vector<Case> cases = {
      {"unset", nullptr, kConnectFailed, "expected uid 0 or 0 (VOPA_COFFER_SERVICE_UID not set)"},
      {"empty", "", kConnectFailed, "expected uid 0 or 0 (VOPA_COFFER_SERVICE_UID not set)"},
      {"another account", "65533", kConnectFailed, "expected uid 0, 0 or 65533 (VOPA_COFFER_SERVICE_UID)"},
      {"not a number", "nobody", kConnectFailed,
       "expected uid 0 or 0 (VOPA_COFFER_SERVICE_UID=\"nobody\" is not a uid)"},
      {"signed", "-1", kConnectFailed, "expected uid 0 or 0 (VOPA_COFFER_SERVICE_UID=\"-1\" is not a uid)"},
      {"trailing text", "65534x", kConnectFailed,
       "expected uid 0 or 0 (VOPA_COFFER_SERVICE_UID=\"65534x\" is not a uid)"},
      {"no uid", "4294967295", kConnectFailed,
       "expected uid 0 or 0 (VOPA_COFFER_SERVICE_UID=\"4294967295\" is not a uid)"},
      {"the service's account", "65534", kOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The variable is set before the client is built, so the row holds whether the client reads it
    // on construction or on connecting.
    if (c.setting != nullptr) {
      ::setenv("VOPA_COFFER_SERVICE_UID", c.setting, 1);
    } else {
      ::unsetenv("VOPA_COFFER_SERVICE_UID");
    }
    FakeCofferDaemon::Options options;
    options.listen_as_other_user = true;
    options.listen_euid = 65534;
    FakeCofferDaemon foreign(options);
    // A refused row needs no script, because the client has to leave before its first frame.
    if (c.rc == kOk) foreign.Push(AfterRequest({Step::Reply(kReplyOk)}));
    CofferClient client(foreign.SocketPath(), "mod", 5, 0);
    std::string value;
    EXPECT_EQ(client.GetSecret("walk", value), c.rc) << client.LastError();
    // Even a refused service sees a connection, since the peer's uid can be read only from a
    // connected socket. The assertion also guards the index 0 below.
    ASSERT_TRUE(foreign.WaitForConnections(1));
    if (c.rc == kOk) {
      EXPECT_EQ(value, "v");
      continue;
    }
    EXPECT_EQ(client.LastError(),
              "connect(" + foreign.SocketPath() + ") refused: service runs as uid 65534, " + c.expected);
    EXPECT_TRUE(foreign.Connections()[0].frames.empty()) << "nothing, not even Auth, may reach such a peer";
  }
  ::unsetenv("VOPA_COFFER_SERVICE_UID");
}

TEST_F(CofferTransportTest, DescriptorCountStableAcrossFailures) {
  const std::string missing = daemon_.Directory() + "/absent.sock";
  CofferClient client = MakeClient(1);
  // The window of 150 ms leads to several failed attempts in one call, and the socket of each one
  // has to be closed.
  CofferClient windowed(missing, "mod", 1, 150);
  std::string value;
  // Taken after the daemon and both clients exist, so what they hold open themselves is part of
  // the baseline.
  const int before = CountOpenFds();
  ASSERT_GT(before, 0);
  // The scripts end a request at different steps: Auth refused, Auth reply cut off, empty and
  // oversized length, a reply that is no object, an error code, a broken pipe and finally success.
  // Each way out has its own return path that must close the socket.
  const std::vector<Script> scripts = {
      {Step::ReadFrame(), Step::Reply(R"({"code":9})")},
      {Step::ReadFrame(), Step::Raw(Header(3)), Step::Close()},
      AfterRequest({Step::Raw(Header(0))}),
      AfterRequest({Step::Raw(Header(5000000))}),
      AfterRequest({Step::Reply("[]")}),
      AfterRequest({Step::Reply(R"({"code":3})")}),
      {Step::ReadFrame(), Step::ShutRead(), Step::Reply(kAuthOk), Step::AwaitClose()},
      AfterRequest({Step::Reply(kReplyOk)}),
  };
  // With three rounds a leak of one descriptor on one path shows up as a difference of three.
  for (int round = 0; round < 3; ++round) {
    for (const auto& s : scripts) daemon_.Push(s);
    for (std::size_t i = 0; i < scripts.size(); ++i) client.GetSecret("walk", value);
    // The byte FF is not valid UTF-8 and cannot go into a JSON request. The call still connects
    // first, so its socket has to be closed as well.
    EXPECT_EQ(client.SetSecret("db_pass", "\xFF"), kInvalidRequest);
    EXPECT_EQ(windowed.GetSecret("walk", value), kConnectFailed);
  }
  // A round makes eight scripted connections and one for SetSecret, 3 * 9 = 27 in all. The
  // windowed client never reaches the daemon and is not counted.
  ASSERT_TRUE(daemon_.WaitForConnections(3 * (scripts.size() + 1)));
  EXPECT_EQ(CountOpenFds(), before);
}

TEST(CofferFrameHeader, EncodesBigEndianAndRefusesLengthsBeyond32Bits) {
  unsigned char out[kFrameHeaderSize];
  ASSERT_TRUE(EncodeFrameLength(0x01020304u, out));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(DecodeFrameLength(out), 0x01020304u);
  // The largest value four bytes can hold is still encoded; the much lower cap on replies is a
  // separate check in the client.
  ASSERT_TRUE(EncodeFrameLength(0xFFFFFFFFull, out));
  EXPECT_EQ(DecodeFrameLength(out), 0xFFFFFFFFu);
  // 2^32 + 5 would wrap to a 5-byte frame and desynchronise the stream.
  EXPECT_FALSE(EncodeFrameLength(0x100000005ull, out));
  // The low 32 bits of this value are all ones and would look like a valid length, so the check
  // has to look at the full width.
  EXPECT_FALSE(EncodeFrameLength(static_cast<std::size_t>(-1), out));
}

}  // namespace
}  // namespace coffer
