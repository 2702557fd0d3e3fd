#pragma once

// A scripted stand-in for the coffer service, for tests of the client library and the coffer bundle
// provider. It listens on a Unix socket in a fresh temporary directory and serves one connection at a time
// on its own thread. Each accepted connection runs the next queued script (reply, raw bytes, delays,
// trickled bytes, a request read slowly, closing or shutting the read side at any point); when the queue is
// empty it plays a well behaved service: accept Auth, read one request and answer it with the responder.
// Everything received is recorded per connection.
//
// Owned by one test; the public methods may be called from the test thread while the daemon thread serves.
// Every wait is bounded and Stop() (also run by the destructor) interrupts any step.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace coffer::testing {

// The 4-byte big-endian length header followed by the body.
std::string Frame(const std::string& body);

struct Step {
  enum class Kind { kReadFrame, kSend, kRespond, kDelay, kTrickle, kClose, kShutRead, kAwaitClose };
  Kind kind = Kind::kReadFrame;
  std::string bytes;
  int ms = 0;
  std::size_t chunk = 0;  // kReadFrame: body bytes per read, 0 for all at once

  // Reads one complete frame; a client that closes first ends the script (recorded as peer_closed).
  static Step ReadFrame() { return {Kind::kReadFrame, {}, 0}; }
  // Reads one frame's body `chunk` bytes at a time with `gap_ms` between reads: a service slow to take
  // the request.
  static Step ReadFrameSlowly(std::size_t chunk, int gap_ms) { return {Kind::kReadFrame, {}, gap_ms, chunk}; }
  // Sends `json_body` as one frame.
  static Step Reply(const std::string& json_body) { return {Kind::kSend, Frame(json_body), 0}; }
  // Sends bytes as they are (a partial or malformed frame).
  static Step Raw(std::string bytes) { return {Kind::kSend, std::move(bytes), 0}; }
  // Answers the last frame read with the daemon's responder.
  static Step Respond() { return {Kind::kRespond, {}, 0}; }
  static Step Delay(int ms) { return {Kind::kDelay, {}, ms}; }
  // Sends bytes one at a time with `gap_ms` between them.
  static Step Trickle(std::string bytes, int gap_ms) { return {Kind::kTrickle, std::move(bytes), gap_ms}; }
  static Step Close() { return {Kind::kClose, {}, 0}; }
  static Step ShutRead() { return {Kind::kShutRead, {}, 0}; }
  // Waits, without reading, until the client closes its end.
  static Step AwaitClose() { return {Kind::kAwaitClose, {}, 0}; }
};

using Script = std::vector<Step>;

// Auth accepted with the given module, then one request answered with `reply`.
Script ServeOnce(const std::string& reply, const std::string& module = "svc");

struct ConnectionRecord {
  std::vector<std::string> frames;  // bodies of the complete frames received, in order
  std::string raw;                  // every byte received, headers included
  bool peer_closed = false;         // the client closed while a frame was awaited
};

class FakeCofferDaemon {
 public:
  struct Options {
    bool start = true;  // false: create the path only; Start() binds and listens later
    int backlog = 16;
    uid_t listen_euid = 0;  // with listen_as_other_user: the uid the socket's peer credentials report
    bool listen_as_other_user = false;
  };

  // Answers one request body (after Auth) with a reply body.
  using Responder = std::function<std::string(const std::string& request_body)>;

  FakeCofferDaemon();
  explicit FakeCofferDaemon(Options options);
  ~FakeCofferDaemon();
  FakeCofferDaemon(const FakeCofferDaemon&) = delete;
  FakeCofferDaemon& operator=(const FakeCofferDaemon&) = delete;

  const std::string& SocketPath() const { return socket_path_; }
  const std::string& Directory() const { return dir_; }

  void Start();
  void Stop();

  void Push(Script script);
  void SetResponder(Responder responder);

  // Waits until `count` connections have ended; false on timeout.
  bool WaitForConnections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<ConnectionRecord> Connections() const;

 private:
  void Run();
  void Serve(int fd, const Script& script, const Responder& responder, ConnectionRecord& record);
  bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline, short events);
  bool Pause(int ms);
  bool SendBytes(int fd, const char* data, std::size_t size);
  bool ReadExact(int fd, char* data, std::size_t size, ConnectionRecord& record);

  Options options_;
  std::string dir_;
  std::string socket_path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Script> queue_;
  std::size_t next_script_ = 0;
  Responder responder_;
  std::vector<ConnectionRecord> done_;
};

}  // namespace coffer::testing
