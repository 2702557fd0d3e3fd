// Construction, connection, authentication and framing of the coffer client.

#include "coffer/coffer_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "frame_header.h"
#include "json_fields.h"
#include "request_deadline.h"
#include "unique_fd.h"

namespace coffer {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Opens an authenticated Unix-socket connection to the service and moves length-prefixed JSON
// messages over it. The constructor only validates its arguments; a failure is kept in
// init_status_ and init_error_ and repeated by Connect. Connect retries within an optional time
// window, checks the peer's uid, then uses SendRequest and ReceiveResponse itself for the Auth
// exchange before it hands the descriptor to the caller. Failures in these three methods are
// stored in last_error_ and last_error_message_ and signalled by -1 or false, so the caller reads
// the details from the object.
constexpr std::size_t kMaxModuleNameBytes = 64;
// sun_path holds 108 bytes on Linux; one is kept for the terminating NUL.
constexpr std::size_t kMaxSocketPathBytes = 107;
constexpr uint32_t kMaxReplyBytes = 4194304;
constexpr auto kRetryInterval = milliseconds(100);

// The thread-safe system text of an error number (the library may be used from several threads).
std::string SystemText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that need not point into buf, so the string is built from
  // the return value.
  return std::string(strerror_r(err, buf, sizeof(buf)));
}

std::string DescribeSocketErrno(int err, bool sending) {
  std::string text = "errno=" + std::to_string(err) + " (" + SystemText(err) + ")";
  // A blocking socket with SO_RCVTIMEO or SO_SNDTIMEO reports an expired timeout as EAGAIN, not
  // ETIMEDOUT.
  if (err == EAGAIN || err == EWOULDBLOCK) {
    text += sending ? "; send timed out (rpc_timeout_sec elapsed before server accepted the request)"
                    : "; recv timed out (rpc_timeout_sec elapsed waiting for server response)";
  } else if (err == EPIPE || err == ECONNRESET) {
    text +=
        "; server closed the connection mid-transfer (service restart / crash / request rejected by server)";
  }
  return text;
}

// The one account besides root and our own user that may play the service, for a service that runs
// under an account of its own: a decimal uid in this variable, none when it is unset.
constexpr const char* kServiceUidEnv = "VOPA_COFFER_SERVICE_UID";

struct ServiceAccount {
  std::optional<uid_t> uid;
  std::string note;  // how the refusal text names the setting
};

ServiceAccount ReadServiceAccount() {
  ServiceAccount account;
  const char* env = std::getenv(kServiceUidEnv);
  if (env == nullptr || *env == '\0') {
    account.note = std::string(" (") + kServiceUidEnv + " not set)";
    return account;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(env, &end, 10);
  // (uid_t)-1 means "no uid" to the kernel's credential calls.
  const bool valid = env[0] >= '0' && env[0] <= '9' && *end == '\0' && errno == 0 &&
                     value < static_cast<unsigned long long>(static_cast<uid_t>(-1));
  if (!valid) {
    account.note = std::string(" (") + kServiceUidEnv + "=\"" + env + "\" is not a uid)";
    return account;
  }
  account.uid = static_cast<uid_t>(value);
  account.note = std::string(" (") + kServiceUidEnv + ")";
  return account;
}

// RFC 3629 well-formedness: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsWellFormedUtf8(const std::string& s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    uint32_t cp;
    // Smallest code point that needs this length; a smaller result is an overlong form.
    uint32_t min;
    if ((lead & 0xE0) == 0xC0) {
      len = 2;
      cp = lead & 0x1F;
      min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
      cp = lead & 0x0F;
      min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
      cp = lead & 0x07;
      min = 0x10000;
    } else {
      return false;
    }
    // Stops the loop below from reading past the end of a cut-off sequence; i < n holds here, so
    // the subtraction cannot wrap.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29 =
      // 0xE9.
      cp = (cp << 6) | (c & 0x3F);
    }
    // C0 80 decodes to 0, below 0x80, and is refused; ED A0 80 decodes to 0xD800, the first
    // surrogate, and is refused too.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

long long WholeMs(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// Sleeps for `ms`, resuming after signals with the remainder; any other failure ends the wait early.
void WaitMs(long long ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) return;
    req = rem;
  }
}

// Needed beside SetSocketTimeout because the connect window is in milliseconds. The kernel takes 0
// as no timeout, so a caller that wants a short limit must not pass 0.
bool SetSendTimeout(int fd, long long ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

// kZero is kept apart from kFailed because a call that returned 0 sets no errno, so err holds
// nothing to describe.
enum class IoResult { kDone, kFailed, kZero };

// Waits until `fd` is ready for `events` (or reports an error or hang-up, which the next call on it then
// returns). False once the deadline has passed, with `err` = EAGAIN as a socket timeout reports it, or when
// poll itself fails. A wait interrupted by a signal resumes with the time left.
bool WaitReady(int fd, short events, const RequestDeadline& deadline, int& err) {
  for (;;) {
    const int ms = deadline.PollMs();
    if (ms == 0) {
      err = EAGAIN;
      return false;
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      err = errno;
      return false;
    }
  }
}

// Sends every byte before the deadline. Each send waits for room first and then does not block, so no
// single call can outlast the deadline. MSG_NOSIGNAL keeps SIGPIPE away from the caller.
IoResult SendAll(int fd, const char* data, std::size_t size, const RequestDeadline& deadline, int& err) {
  std::size_t sent = 0;
  while (sent < size) {
    if (!WaitReady(fd, POLLOUT, deadline, err)) return IoResult::kFailed;
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      err = errno;
      return IoResult::kFailed;
    }
    if (n == 0) return IoResult::kZero;
    sent += static_cast<std::size_t>(n);
  }
  return IoResult::kDone;
}

// Reads exactly `size` bytes before the deadline, however they are spread out in time; `got` tells how
// many arrived before a failure or the end of the stream.
IoResult RecvAll(int fd, char* data, std::size_t size, const RequestDeadline& deadline, std::size_t& got,
                 int& err) {
  got = 0;
  while (got < size) {
    if (!WaitReady(fd, POLLIN, deadline, err)) return IoResult::kFailed;
    const ssize_t n = ::recv(fd, data + got, size - got, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      err = errno;
      return IoResult::kFailed;
    }
    if (n == 0) return IoResult::kZero;
    got += static_cast<std::size_t>(n);
  }
  return IoResult::kDone;
}

bool IsServiceCode(int32_t code) { return code >= kRecvFailed && code <= kTeeUnavailable; }

}  // namespace

const char* ErrorToString(ClientError code) {
  switch (code) {
    case kRecvFailed:
      return "Failed to receive response";
    case kSendFailed:
      return "Failed to send request";
    case kConnectFailed:
      return "Failed to connect to UDS socket";
    case kNotInitialized:
      return "Client not initialized (module name empty/too long/invalid UTF-8, or socket path too long; see LastError for details)";
    case kOk:
      return "OK";
    case kServerNotInitialized:
      return "Server not initialized";
    case kModuleNotLoaded:
      return "Module not loaded";
    case kSecretNotFound:
      return "Secret not found";
    case kPermissionDenied:
      return "Permission denied";
    case kInvalidRequest:
      return "Invalid request";
    case kEncLoadFailed:
      return "Failed to load .enc file";
    case kDynamicLoadingDisabled:
      return "Dynamic loading disabled";
    case kEncIntegrityFailed:
      return ".enc file integrity check failed (corrupted or tampered)";
    case kAuthFailed:
      return "Authentication failed";
    case kSetSecretFailed:
      return "Failed to set secret";
    case kUnknownPersistSlot:
      return "Unknown persist state slot";
    case kTeeUnavailable:
      return "TEE unavailable (persist state read/write failed)";
  }
  return "Unknown error";
}

CofferClient::CofferClient(const std::string& socket_path, const std::string& module_name,
                           int rpc_timeout_sec, int connect_timeout_ms)
    : socket_path_(socket_path),
      module_name_(module_name),
      server_module_(),
      rpc_timeout_sec_(rpc_timeout_sec),
      connect_timeout_ms_(connect_timeout_ms),
      init_status_(kOk),
      init_error_(),
      last_error_(kOk),
      last_error_message_() {
  if (module_name_.empty()) {
    const char* env = std::getenv("EM_APP_NAME");
    if (env != nullptr) module_name_ = env;
  }

  // Records the problem instead of throwing, so the object still exists and later calls answer
  // with this status.
  auto fail = [this](std::string text) {
    init_status_ = kNotInitialized;
    init_error_ = std::move(text);
  };
  // The first rule that fails wins. The empty test on the path must precede the look at its first
  // byte, since an empty path would otherwise be reported as abstract.
  if (module_name_.empty()) {
    fail(ErrorToString(kNotInitialized));
  } else if (module_name_.size() > kMaxModuleNameBytes) {
    fail("module name too long: " + std::to_string(module_name_.size()) + " bytes (max " +
         std::to_string(kMaxModuleNameBytes) + ")");
  } else if (!IsWellFormedUtf8(module_name_)) {
    fail("module name contains invalid UTF-8 bytes");
  } else if (socket_path_.empty()) {
    fail("socket path is empty");
  } else if (socket_path_[0] == '\0') {
    // An abstract-namespace address has no file, hence no file permissions: anyone may bind it.
    fail("socket path starts with a NUL byte (abstract socket addresses are not accepted)");
  } else if (socket_path_.find('\0') != std::string::npos) {
    // The address ends at the first NUL, so the rest of the path would be silently dropped.
    fail("socket path contains a NUL byte");
  } else if (socket_path_.size() > kMaxSocketPathBytes) {
    fail("socket path too long: " + std::to_string(socket_path_.size()) + " bytes (max " +
         std::to_string(kMaxSocketPathBytes) + ")");
  }

  if (init_status_ != kOk) {
    last_error_ = init_status_;
    last_error_message_ = init_error_;
  }
}

bool CofferClient::SetSocketTimeout(int fd) {
  // Zero or a negative value leaves the new socket without timeouts, so send and recv may block
  // indefinitely.
  if (rpc_timeout_sec_ <= 0) return true;
  timeval tv{};
  tv.tv_sec = rpc_timeout_sec_;
  tv.tv_usec = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return false;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) return false;
  return true;
}

int CofferClient::Connect() { return Connect(RequestDeadline::After(rpc_timeout_sec_)); }

bool CofferClient::SendRequest(int fd, const std::string& body) {
  return SendRequest(fd, body, RequestDeadline::After(rpc_timeout_sec_));
}

bool CofferClient::ReceiveResponse(int fd, std::string& body) {
  return ReceiveResponse(fd, body, RequestDeadline::After(rpc_timeout_sec_));
}

int CofferClient::Connect(const RequestDeadline& request_deadline) {
  if (init_status_ != kOk) {
    last_error_ = init_status_;
    last_error_message_ = init_error_;
    return -1;
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path_.data(), std::min(socket_path_.size(), kMaxSocketPathBytes));

  // The window ends the retries; the request's own deadline cuts it short when that comes first.
  const Clock::time_point start = Clock::now();
  Clock::time_point window_end = start + milliseconds(std::max(connect_timeout_ms_, 0));
  if (request_deadline.Bounded()) window_end = std::min(window_end, request_deadline.At());
  const bool windowed = connect_timeout_ms_ > 0;

  auto plain_text = [this](int err) {
    return "connect(" + socket_path_ + ") failed: errno=" + std::to_string(err) +
           ", message=" + SystemText(err);
  };
  auto window_text = [&](int err) {
    return plain_text(err) + " (waited " + std::to_string(WholeMs(Clock::now() - start)) +
           " ms for service); service may be down or still starting";
  };
  auto fail = [this](std::string text) {
    last_error_ = kConnectFailed;
    last_error_message_ = std::move(text);
    return -1;
  };

  UniqueFd connected;
  while (!connected.Valid()) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
      const int err = errno;
      return fail("socket() failed: errno=" + std::to_string(err) + ", message=" + SystemText(err));
    }
    if (!SetSocketTimeout(fd.Get())) return fail("Failed to set socket timeout");
    if (windowed) {
      const Clock::duration remaining = window_end - Clock::now();
      if (remaining < milliseconds(1)) return fail(window_text(ETIMEDOUT));
      SetSendTimeout(fd.Get(), WholeMs(remaining));  // bounds connect(); a failure here is harmless
    }

    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      connected = std::move(fd);
      break;
    }
    const int err = errno;
    fd.Reset();

    switch (err) {
      case ENOENT:
      case ECONNREFUSED:
      case EAGAIN:
      case EINPROGRESS:
      case ETIMEDOUT: {
        if (!windowed) return fail(plain_text(err));
        const Clock::time_point now = Clock::now();
        if (now >= window_end) return fail(window_text(err));
        const Clock::duration remaining = window_end - now;
        const long long wait_ms = remaining >= kRetryInterval ? kRetryInterval.count() : WholeMs(remaining);
        if (wait_ms >= 1) WaitMs(wait_ms);
        break;
      }
      case EINTR:
        if (windowed && Clock::now() < window_end) break;
        return fail("connect(" + socket_path_ + ") interrupted by signal (EINTR)");
      default:
        return fail(plain_text(err));
    }
  }

  if (windowed &&
      !SetSendTimeout(connected.Get(), static_cast<long long>(std::max(rpc_timeout_sec_, 0)) * 1000)) {
    return fail("Failed to restore socket timeout");
  }

  // Only root, our own user or the one account named by VOPA_COFFER_SERVICE_UID may play the service:
  // anyone else able to create the socket file could otherwise collect module names and the secrets we
  // send, or feed us forged bundle entries.
  ucred peer{};
  socklen_t peer_len = sizeof(peer);
  if (::getsockopt(connected.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0) {
    const int err = errno;
    return fail("connect(" + socket_path_ + ") failed: cannot read peer credentials: errno=" +
                std::to_string(err) + ", message=" + SystemText(err));
  }
  const uid_t own_uid = ::geteuid();
  const ServiceAccount service = ReadServiceAccount();
  if (peer.uid != 0 && peer.uid != own_uid && (!service.uid || peer.uid != *service.uid)) {
    const std::string expected = service.uid
                                     ? "0, " + std::to_string(own_uid) + " or " + std::to_string(*service.uid)
                                     : "0 or " + std::to_string(own_uid);
    return fail("connect(" + socket_path_ + ") refused: service runs as uid " + std::to_string(peer.uid) +
                ", expected uid " + expected + service.note);
  }

  Json auth = Json::object();
  auth["method"] = "Auth";
  auth["module"] = module_name_;
  bool ok = false;
  const std::string auth_body = SafeDump(auth, ok);
  if (!ok) {
    // Cannot happen for a name that passed construction; kept so a failure never sends a broken frame.
    last_error_ = kInvalidRequest;
    last_error_message_ = "Request contains invalid UTF-8 bytes";
    return -1;
  }
  if (!SendRequest(connected.Get(), auth_body, request_deadline)) return -1;
  std::string reply_body;
  if (!ReceiveResponse(connected.Get(), reply_body, request_deadline)) return -1;

  const Json reply = ParseReply(reply_body);
  const int32_t code = SafeIntField(reply, "code", -999);
  if (code != 0) {
    last_error_ = IsServiceCode(code) ? static_cast<ClientError>(code) : kRecvFailed;
    last_error_message_ = SafeStrField(reply, "msg", "Auth failed");
    return -1;
  }
  server_module_ = SafeStrField(reply, "module", std::string());
  return connected.Release();
}

bool CofferClient::SendRequest(int fd, const std::string& body, const RequestDeadline& deadline) {
  unsigned char header[kFrameHeaderSize];
  if (!EncodeFrameLength(body.size(), header)) {
    last_error_ = kSendFailed;
    last_error_message_ = "send request failed: body too large (" + std::to_string(body.size()) +
                          " bytes, max " + std::to_string(kMaxFrameBodySize) + ")";
    return false;
  }

  int err = 0;
  const std::string header_prefix = "send request failed while sending length header: ";
  IoResult r = SendAll(fd, reinterpret_cast<const char*>(header), sizeof(header), deadline, err);
  if (r != IoResult::kDone) {
    last_error_ = kSendFailed;
    last_error_message_ = header_prefix + (r == IoResult::kZero ? "send() returned 0 (protocol error)"
                                                                : DescribeSocketErrno(err, true));
    return false;
  }
  r = SendAll(fd, body.data(), body.size(), deadline, err);
  if (r != IoResult::kDone) {
    last_error_ = kSendFailed;
    last_error_message_ =
        "send request failed while sending body (" + std::to_string(body.size()) + " bytes): " +
        (r == IoResult::kZero ? "send() returned 0 (protocol error)" : DescribeSocketErrno(err, true));
    return false;
  }
  return true;
}

bool CofferClient::ReceiveResponse(int fd, std::string& body, const RequestDeadline& deadline) {
  auto fail = [this](std::string text) {
    last_error_ = kRecvFailed;
    last_error_message_ = std::move(text);
    return false;
  };

  unsigned char header[kFrameHeaderSize];
  std::size_t got = 0;
  int err = 0;
  IoResult r = RecvAll(fd, reinterpret_cast<char*>(header), sizeof(header), deadline, got, err);
  if (r == IoResult::kFailed) {
    return fail("recv response failed while reading length header: " + DescribeSocketErrno(err, false));
  }
  if (r == IoResult::kZero)
    return fail("recv response failed: connection closed by server while reading length header");

  const uint32_t n = DecodeFrameLength(header);
  if (n > kMaxReplyBytes) {
    return fail("recv response failed: response too large (" + std::to_string(n) + " bytes, max " +
                std::to_string(kMaxReplyBytes) + ")");
  }
  if (n == 0) return fail("recv response failed: zero-length response (protocol error)");

  body.resize(n);
  r = RecvAll(fd, &body[0], n, deadline, got, err);
  if (r == IoResult::kFailed) {
    return fail("recv response failed while reading body (got " + std::to_string(got) + "/" +
                std::to_string(n) + " bytes): " + DescribeSocketErrno(err, false));
  }
  if (r == IoResult::kZero) {
    return fail("recv response failed: connection closed by server after " + std::to_string(got) + "/" +
                std::to_string(n) + " body bytes");
  }
  return true;
}

}  // namespace coffer
