// Fuzzes the coffer client's handling of what the service sends back: a fake service on a real Unix socket
// answers every connection with bytes taken from the input, and one request method of a real CofferClient
// reads them (the Auth reply, then the method's reply).
//
// Input (read with FuzzedDataProvider): the last byte picks the method, the one before it the mode. Framed
// mode: the Auth reply body up to a backslash followed by any other byte (a doubled backslash stands for
// one), then the rest as the method's reply body, each sent as one frame. Raw mode: the rest is sent as it
// is, headers included. Besides the sanitizers it checks the client's
// promises: a known result code, no failure text after success, outputs that meet the method's checks on
// success, untouched (or, for refused vault replies, cleared) outputs on failure, and the connection closed
// before the call returns.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "coffer/coffer_client.h"
#include "fake_coffer_daemon.h"
#include "tests/support/test_util/temp_dir.h"

namespace {

using coffer::ClientError;
using coffer::CofferClient;

// The fake service: one listening socket in a temporary directory for the whole run, served on its own
// thread. For each connection it sends the armed bytes without reading first, closes its sending side and
// then reads until the client hangs up, so the client sees exactly those bytes and an end of stream.
// Owned by Service() for the whole process; Arm is called by the fuzzing thread before each request,
// WaitServed after it.
class ReplyService {
 public:
  ReplyService() : path_(dir_.Join("coffer.sock")) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = Address();
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
    thread_ = std::thread([this] { Serve(); });
  }

  ~ReplyService() {
    // One last connection of our own wakes the blocked accept.
    stopping_ = true;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = Address();
    [[maybe_unused]] const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    thread_.join();
    ::close(fd);
    ::close(listen_fd_);
  }

  const std::string& Path() const { return path_; }

  void Arm(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = std::move(bytes);
  }

  // True once `count` connections have been served to the end; false after a bound, which means the client
  // kept its connection open after the call returned.
  bool WaitServed(uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return served_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return served_ >= count; });
  }

 private:
  sockaddr_un Address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
  }

  void Serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (stopping_) {
        ::close(fd);
        return;
      }
      std::string bytes;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes = bytes_;
      }
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the client has gone
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char sink[512];
      for (;;) {
        const ssize_t n = ::recv(fd, sink, sizeof(sink), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
      ::close(fd);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++served_;
      }
      served_changed_.notify_all();
    }
  }

  vopa_core::testing::TempDir dir_{"vopa_fuzz_coffer"};
  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable served_changed_;
  std::string bytes_;
  uint64_t served_ = 0;
};

ReplyService& Service() {
  static ReplyService service;
  return service;
}

void Check(bool promise) {
  if (!promise) __builtin_trap();
}

// Placeholders that a failed call must leave alone (or clear, where a refused vault reply wipes them).
constexpr char kUntouched[] = "untouched";
bool UntouchedOrCleared(const std::string& s) { return s == kUntouched || s.empty(); }

constexpr std::size_t kHexLength = 64;

// One request method against the armed reply; returns its result after checking its outputs.
ClientError CallMethod(CofferClient& client, uint8_t method) {
  switch (method) {
    case 0:
    default: {
      std::string value = kUntouched;
      const ClientError rc = client.GetSecret("walk_run", value, "/opt/vopa/rl/r9x_rl_bundle.enc");
      Check(rc == coffer::kOk || value == kUntouched);
      return rc;
    }
    case 1: {
      std::string value = kUntouched;
      const ClientError rc = client.GetSystemSecret("device_id", value);
      Check(rc == coffer::kOk || value == kUntouched);
      return rc;
    }
    case 2: {
      std::vector<std::string> names = {kUntouched};
      const ClientError rc = client.ListSecrets(names);
      Check(rc == coffer::kOk || (names.size() == 1 && names[0] == kUntouched));
      return rc;
    }
    case 3: {
      bool exists = true;
      const ClientError rc = client.HasSecret("walk_run", exists);
      Check(rc == coffer::kOk || exists);
      return rc;
    }
    case 4:
      return client.SetSecret("walk_run", "value");
    case 5:
      return client.SetSystemSecret("device_id", "value", 1);
    case 6:
      return client.SetPersistState("boot_count", 7);
    case 7: {
      uint32_t value = 12345;
      bool exists = false;
      const ClientError rc = client.GetPersistState("boot_count", value, exists);
      Check(rc == coffer::kOk || (value == 12345 && !exists));
      return rc;
    }
    case 8: {
      bool created = true;
      const ClientError rc = client.InitVault("logs", &created);
      Check(rc == coffer::kOk || created);
      return rc;
    }
    case 9: {
      CofferClient::VaultKeyOut out{kUntouched, kUntouched, -7};
      const ClientError rc = client.GetVaultKey("logs", out);
      if (rc == coffer::kOk) {
        Check(out.key_hex.size() == kHexLength && out.salt_hex.size() == kHexLength && out.iter > 0);
      } else {
        Check(UntouchedOrCleared(out.key_hex) && UntouchedOrCleared(out.salt_hex));
      }
      return rc;
    }
    case 10: {
      CofferClient::VaultCredential out{kUntouched, kUntouched, -7};
      const ClientError rc = client.GetVaultCredential("logs", out);
      if (rc == coffer::kOk) {
        Check(!out.password.empty() && out.salt_hex.size() == kHexLength && out.iter > 0);
      } else {
        Check(UntouchedOrCleared(out.password) && UntouchedOrCleared(out.salt_hex));
      }
      return rc;
    }
    case 11: {
      std::string key = kUntouched;
      const ClientError rc = client.DeriveKey("logs", key);
      Check(rc == coffer::kOk ? key.size() == kHexLength : UntouchedOrCleared(key));
      return rc;
    }
  }
}

constexpr uint8_t kMethods = 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint64_t requests = 0;
  ReplyService& service = Service();
  FuzzedDataProvider input(data, size);
  const uint8_t method = input.ConsumeIntegral<uint8_t>() % kMethods;
  const bool raw = input.ConsumeBool();
  if (raw) {
    service.Arm(input.ConsumeRemainingBytesAsString());
  } else {
    const std::string auth = input.ConsumeRandomLengthString();
    service.Arm(coffer::testing::Frame(auth) + coffer::testing::Frame(input.ConsumeRemainingBytesAsString()));
  }

  // A connect window of 0 is a single attempt; the request timeout only bounds a client that waits for
  // bytes the service never sends, which would itself be a finding.
  CofferClient client(service.Path(), "fuzz_module", 5, 0);
  const ClientError rc = CallMethod(client, method);
  Check(rc >= coffer::kRecvFailed && rc <= coffer::kTeeUnavailable);
  Check(rc != coffer::kOk || client.LastError().empty());
  Check(service.WaitServed(++requests));
  return 0;
}
