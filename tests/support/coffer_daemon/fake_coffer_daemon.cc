/*
 * Runs scripted conversations on a Unix stream socket, one connection at a time on a single
 * thread. Run accepts a client, takes the next queued script or a default one, and Serve walks its
 * steps until one fails or the script ends; the finished record then goes to done_ and waiters are
 * woken. The mutex covers the queue, the responder and done_, and is not held while a script runs.
 * Waits also poll a stop pipe, which is how Stop breaks into a step that is sleeping or waiting on
 * the client.
 */
#include "fake_coffer_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace coffer::testing {
namespace {

using Clock = std::chrono::steady_clock;

// No single step of a script may hang a test for longer than this.
constexpr auto kStepBound = std::chrono::seconds(10);
// 64 MiB. A header announcing more ends the script before any body buffer is allocated; exactly
// this size is still read.
constexpr std::size_t kMaxRecordedBody = 64u << 20;

// Resets the descriptor to -1, so closing twice is harmless and a number reused by the system is
// not closed by mistake.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Most significant byte first: a 258-byte body gets the header 00 00 01 02.
std::string Frame(const std::string& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string out;
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  return out + body;
}

// The module is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
Script ServeOnce(const std::string& reply, const std::string& module) {
  return {Step::ReadFrame(), Step::Reply(R"({"code":0,"module":")" + module + R"("})"), Step::ReadFrame(),
          Step::Reply(reply)};
}

FakeCofferDaemon::FakeCofferDaemon() : FakeCofferDaemon(Options()) {}

FakeCofferDaemon::FakeCofferDaemon(Options options) : options_(options) {
  // mkdtemp overwrites the XXXXXX in place, so it needs the string's own writable buffer.
  std::string templ = "/tmp/coffer_daemon_" + std::to_string(::getpid()) + "_XXXXXX";
  if (::mkdtemp(&templ[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  socket_path_ = dir_ + "/coffer.sock";
  responder_ = [](const std::string&) { return std::string(R"({"code":0})"); };
  // The pipe must exist before Start, because the daemon thread polls it from its first loop.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (options_.start) Start();
}

FakeCofferDaemon::~FakeCofferDaemon() {
  // Joins the thread first; it still polls the pipe that is closed next.
  Stop();
  CloseFd(stop_pipe_[0]);
  CloseFd(stop_pipe_[1]);
  ::unlink(socket_path_.c_str());
  ::rmdir(dir_.c_str());
}

void FakeCofferDaemon::Start() {
  // A call while the thread exists does nothing.
  if (thread_.joinable()) return;
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address and the size minus one keep the path null-terminated.
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
  }
  // The peer credentials a client sees are those of the listening thread at listen(). Changing only this
  // thread's effective uid (the raw system call, not the process-wide libc wrapper) lets a root test play
  // a service run by another user.
  if (options_.listen_as_other_user && ::syscall(SYS_setresuid, -1, options_.listen_euid, -1) != 0) {
    throw std::runtime_error("setresuid failed");
  }
  // Listening starts before the thread does, so a client can connect as soon as Start returns and
  // waits in the backlog.
  const int rc = ::listen(listen_fd_, options_.backlog);
  // Only the effective uid was changed, so a root test can switch back. If that fails the process
  // aborts, since the calling thread would otherwise carry on as the wrong user.
  if (options_.listen_as_other_user && ::syscall(SYS_setresuid, -1, 0, -1) != 0) std::abort();
  if (rc != 0) throw std::runtime_error("listen failed");
  thread_ = std::thread([this] { Run(); });
}

void FakeCofferDaemon::Stop() {
  if (thread_.joinable()) {
    const char byte = 1;
    // Nothing reads this byte back, so the pipe stays readable: the wait that notices it ends the
    // script, and the next poll in Run sees it again and ends the thread.
    [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &byte, 1);
    thread_.join();
  }
  // Closed only after the join, as Run polls and accepts on it.
  CloseFd(listen_fd_);
}

void FakeCofferDaemon::Push(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(script));
}

void FakeCofferDaemon::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

bool FakeCofferDaemon::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts every connection finished since construction, so a count already reached returns at
  // once.
  return changed_.wait_for(lock, timeout, [&] { return done_.size() >= count; });
}

std::vector<ConnectionRecord> FakeCofferDaemon::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

// Stopping wins over a ready descriptor. Hang-ups and errors also count as ready, leaving the
// caller's next send or recv to find out which it was. Time left is cut to whole milliseconds, so
// 0.7 ms left is already a timeout.
bool FakeCofferDaemon::WaitReadable(int fd, Clock::time_point deadline, short events) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// True means the full time passed, false that the daemon is stopping. Zero returns true without
// polling.
bool FakeCofferDaemon::Pause(int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    pollfd fd{stop_pipe_[0], POLLIN, 0};
    const int n = ::poll(&fd, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) return false;  // stopping
  }
}

bool FakeCofferDaemon::SendBytes(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  const auto deadline = Clock::now() + kStepBound;
  while (sent < size) {
    // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would kill the
    // test process. MSG_DONTWAIT moves the waiting into WaitReadable, where the deadline and the
    // stop pipe apply.
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReadable(fd, deadline, POLLOUT)) return false;
      continue;
    }
    return false;  // the client went away
  }
  return true;
}

bool FakeCofferDaemon::ReadExact(int fd, char* data, std::size_t size, ConnectionRecord& record) {
  std::size_t got = 0;
  // One deadline covers the whole size, not each recv.
  const auto deadline = Clock::now() + kStepBound;
  while (got < size) {
    if (!WaitReadable(fd, deadline, POLLIN)) return false;
    const ssize_t n = ::recv(fd, data + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      // Recorded as it arrives, so raw also holds the bytes of a frame that is never completed.
      record.raw.append(data + got, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    record.peer_closed = true;
    return false;
  }
  return true;
}

void FakeCofferDaemon::Serve(int fd, const Script& script, const Responder& responder,
                             ConnectionRecord& record) {
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::Kind::kReadFrame: {
        unsigned char header[4];
        if (!ReadExact(fd, reinterpret_cast<char*>(header), 4, record)) return;
        // The top byte is widened before the shift, because 0x80 << 24 would not fit in an int.
        const std::size_t n = (static_cast<std::size_t>(header[0]) << 24) | (header[1] << 16) |
                              (header[2] << 8) | static_cast<std::size_t>(header[3]);
        if (n > kMaxRecordedBody) return;
        std::string body(n, '\0');
        const std::size_t chunk = step.chunk > 0 ? step.chunk : std::max<std::size_t>(n, 1);
        for (std::size_t at = 0; at < n; at += chunk) {
          // Pauses fall between chunks only: a 10-byte body with chunk 4 is read as 4, 4 and 2
          // with two pauses. An empty body skips the loop and is recorded as an empty frame.
          if (at > 0 && !Pause(step.ms)) return;
          if (!ReadExact(fd, &body[at], std::min(chunk, n - at), record)) return;
        }
        record.frames.push_back(std::move(body));
        break;
      }
      case Step::Kind::kSend:
        if (!SendBytes(fd, step.bytes.data(), step.bytes.size())) return;
        break;
      // Before any frame has been read the responder gets an empty string. It runs without the
      // mutex, so it may call Push or SetResponder.
      case Step::Kind::kRespond: {
        const std::string reply =
            Frame(responder(record.frames.empty() ? std::string() : record.frames.back()));
        if (!SendBytes(fd, reply.data(), reply.size())) return;
        break;
      }
      case Step::Kind::kDelay:
        if (!Pause(step.ms)) return;
        break;
      case Step::Kind::kTrickle:
        for (char c : step.bytes) {
          // The pause follows the last byte too: three bytes with a 20 ms gap take at least 60 ms.
          if (!SendBytes(fd, &c, 1) || !Pause(step.ms)) return;
        }
        break;
      case Step::Kind::kClose:
        return;
      case Step::Kind::kShutRead:
        ::shutdown(fd, SHUT_RD);
        break;
      case Step::Kind::kAwaitClose:
        // POLLRDHUP rather than POLLIN, since unread request bytes would make POLLIN fire at once.
        // The script ends whatever the result.
        WaitReadable(fd, Clock::now() + kStepBound, POLLRDHUP);
        return;
    }
  }
}

void FakeCofferDaemon::Run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Checked before accept, so clients still in the backlog at Stop are not served.
    if (n < 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;

    Script script;
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The responder and script are fixed here for the whole connection; later Push or
      // SetResponder calls affect only later connections.
      responder = responder_;
      if (next_script_ < queue_.size()) {
        script = queue_[next_script_++];
      } else {
        script = {Step::ReadFrame(), Step::Reply(R"({"code":0,"module":"svc"})"), Step::ReadFrame(),
                  Step::Respond()};
      }
    }
    ConnectionRecord record;
    Serve(fd, script, responder, record);
    ::close(fd);
    {
      // The socket is closed before the record is published, so once WaitForConnections sees a
      // connection its descriptor is already gone.
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(std::move(record));
    }
    changed_.notify_all();
  }
}

}  // namespace coffer::testing
