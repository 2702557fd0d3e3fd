#pragma once

// Client of the coffer service, the platform daemon that keeps module secrets, system secrets, persistent
// slots and vaults and decrypts encrypted bundle files for its callers.
//
// Every request is one blocking conversation on a connection of its own: connect to the service's Unix
// socket, authenticate with the caller's module name, send one request frame, read one reply frame, close.
// The library logs nothing, starts no thread, takes no lock and keeps no mutable global state.
//
// Ownership and threads: the caller owns the object (it may be embedded by value). Calls on one object
// must not overlap, because each call records its outcome in the object; separate objects share nothing
// and may be used from different threads.
//
// ABI: the data members below, their order and types, and the inline accessors are compiled into the
// programs that use the library. Do not reorder, retype or add members without a new shared-object version.

#include <cstdint>
#include <string>
#include <vector>

#if defined(COFFER_CLIENT_BUILDING)
#define COFFER_API __attribute__((visibility("default")))
#else
#define COFFER_API
#endif

namespace coffer {

class RequestDeadline;

// Result of every call. Codes 1 to 12 come from the service; the negative ones are the client's own.
enum ClientError : int32_t {
  kRecvFailed = -4,
  kSendFailed = -3,
  kConnectFailed = -2,
  kNotInitialized = -1,
  kOk = 0,
  kServerNotInitialized = 1,
  kModuleNotLoaded = 2,
  kSecretNotFound = 3,
  kPermissionDenied = 4,
  kInvalidRequest = 5,
  kEncLoadFailed = 6,
  kDynamicLoadingDisabled = 7,
  kEncIntegrityFailed = 8,
  kAuthFailed = 9,
  kSetSecretFailed = 10,
  kUnknownPersistSlot = 11,
  kTeeUnavailable = 12,
};

// Fixed text of a code; "Unknown error" for a value outside -4 to 12. The text is static: do not free it.
COFFER_API const char* ErrorToString(ClientError code);

class CofferClient {
 public:
  struct VaultKeyOut {
    std::string key_hex;
    std::string salt_hex;
    int32_t iter = 0;
  };

  struct VaultCredential {
    std::string password;
    std::string salt_hex;
    int32_t iter = 0;
  };

  // Opens no socket. An empty module name takes the value of EM_APP_NAME. Bad arguments leave the object
  // unusable: IsInitialized() then returns kNotInitialized and LastError() says why.
  COFFER_API CofferClient(const std::string& socket_path = "/run/coffer.sock",
                          const std::string& module_name = std::string(), int rpc_timeout_sec = 5,
                          int connect_timeout_ms = 2000);

  // kOk when the object is usable; fixed at construction.
  ClientError IsInitialized() const { return init_status_; }
  // Text of the most recent failure; empty after an accepted reply with code 0.
  const std::string& LastError() const { return last_error_message_; }

  // Secret of this module. A non-empty file_path names the encrypted bundle to read it from; it must be an
  // absolute path ending in ".enc".
  COFFER_API ClientError GetSecret(const std::string& name, std::string& value,
                                   const std::string& file_path = std::string());
  COFFER_API ClientError ListSecrets(std::vector<std::string>& names);
  COFFER_API ClientError HasSecret(const std::string& name, bool& exists);
  COFFER_API ClientError GetSystemSecret(const std::string& name, std::string& value);
  COFFER_API ClientError SetSecret(const std::string& name, const std::string& value);
  // tier: 1 readwrite, 2 readonly.
  COFFER_API ClientError SetSystemSecret(const std::string& name, const std::string& value, int tier);
  COFFER_API ClientError SetPersistState(const std::string& slot, uint32_t value);
  COFFER_API ClientError GetPersistState(const std::string& slot, uint32_t& value, bool& exists);
  COFFER_API ClientError InitVault(const std::string& purpose, bool* created = nullptr);
  COFFER_API ClientError GetVaultKey(const std::string& purpose, VaultKeyOut& out);
  COFFER_API ClientError GetVaultCredential(const std::string& purpose, VaultCredential& out);
  COFFER_API ClientError DeriveKey(const std::string& purpose, std::string& key);

  // Transport steps of one request, public for programs that speak their own requests. Connect returns a
  // connected, authenticated descriptor that the caller closes, or -1 with the failure recorded. Each of
  // them spends at most rpc_timeout_sec in total, however slowly the service answers; a request method
  // spends that time once over all of its steps.
  COFFER_API bool SetSocketTimeout(int fd);
  COFFER_API int Connect();
  COFFER_API bool SendRequest(int fd, const std::string& body);
  COFFER_API bool ReceiveResponse(int fd, std::string& body);

 private:
  friend class RequestCall;

  // The transport steps under a deadline that the caller shares between them.
  int Connect(const RequestDeadline& deadline);
  bool SendRequest(int fd, const std::string& body, const RequestDeadline& deadline);
  bool ReceiveResponse(int fd, std::string& body, const RequestDeadline& deadline);

  std::string socket_path_;
  std::string module_name_;
  std::string server_module_;
  int32_t rpc_timeout_sec_;
  int32_t connect_timeout_ms_;
  ClientError init_status_;
  std::string init_error_;
  ClientError last_error_;
  std::string last_error_message_;
};

}  // namespace coffer
