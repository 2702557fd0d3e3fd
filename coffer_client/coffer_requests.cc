// The request methods of the coffer client: argument checks, one exchange per call, reply checks.

#include <limits>
#include <string>
#include <vector>

#include "coffer/coffer_client.h"
#include "json_fields.h"
#include "request_deadline.h"
#include "unique_fd.h"

namespace coffer {
namespace {

// Limits counted in bytes, not characters: a value of 6144 bytes passes and one of 6145 is refused
// before any connection is made. kHexFieldBytes is the exact length expected of hex fields in
// replies, since 32 bytes written as hex take 64 characters.
constexpr std::size_t kMaxSecretValueBytes = 6144;
constexpr std::size_t kHexFieldBytes = 64;

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsNameByte(char c) { return IsLower(c) || (c >= '0' && c <= '9') || c == '_'; }

// Accepts a lowercase letter followed by lowercase letters, digits or underscores, with both
// length bounds inclusive. The length test runs first, so with a minimum of at least 1 an empty
// string is refused before s[0] is looked at. The tests compare plain ASCII ranges, so the locale
// has no influence.
bool ValidIdentifier(const std::string& s, std::size_t min_len, std::size_t max_len) {
  if (s.size() < min_len || s.size() > max_len || !IsLower(s[0])) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (!IsNameByte(s[i])) return false;
  }
  return true;
}

// The two name kinds differ in length alone: "a" is a valid purpose but too short for a secret
// name, while "a1" is valid as both. Error texts further down spell these rules out as regular
// expressions, so a change here must be repeated there.
bool ValidSecretName(const std::string& name) { return ValidIdentifier(name, 2, 64); }
bool ValidPurpose(const std::string& purpose) { return ValidIdentifier(purpose, 1, 32); }

std::string ValueTooLargeText(std::size_t size) {
  return "secret value too large: " + std::to_string(size) + " bytes (max " +
         std::to_string(kMaxSecretValueBytes) + ")";
}

// Returns the first file_path rule that fails, or nullptr.
const char* FilePathProblem(const std::string& path) {
  // An empty path would also end here, because reading index 0 of an empty std::string yields a
  // NUL; GetSecret treats an empty path as "not given" and does not call this.
  if (path[0] != '/') return "file_path must be an absolute path";
  // The size test must come first: for "/a" the subtraction size() - 4 would wrap around and
  // compare() would throw. The shortest path that passes is "/.enc", with 5 bytes.
  if (path.size() < 5 || path.compare(path.size() - 4, 4, ".enc") != 0) {
    return "file_path must end with .enc";
  }
  if (path.find('\0') != std::string::npos) return "file_path contains null byte";
  // The second test looks at the first three bytes alone, so a name such as "/..a.enc" is refused
  // too. A path ending in "/.." needs no test of its own, as the suffix rule has already turned it
  // away.
  if (path.find("/../") != std::string::npos || path.compare(0, 3, "/..") == 0) {
    return "file_path contains directory traversal (..)";
  }
  return nullptr;
}

// Reads an unsigned 32-bit reply member; negative, wider or non-integer values are refused.
bool ReadUint32(const Json& reply, const char* name, uint32_t& out) {
  if (!reply.is_object()) return false;
  const auto it = reply.find(name);
  // is_number_integer() holds for signed and unsigned values alike but not for floating point, so
  // 1.0 is refused. The two representations are then range-checked separately: 4294967295 passes,
  // 4294967296 and -1 do not. `out` is written only on success.
  if (it == reply.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  const int64_t v = it->get<int64_t>();
  if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Takes the type test as a pointer to a Json member function, so a caller can demand a kind (for
// example &Json::is_boolean) and tell a missing or mistyped member from one that holds false.
bool IsMember(const Json& reply, const char* name, bool (Json::*is_kind)() const noexcept) {
  if (!reply.is_object()) return false;
  const auto it = reply.find(name);
  return it != reply.end() && ((*it).*is_kind)();
}

// Moves a string member out of the reply, so no second copy of a secret stays behind in the parsed value.
std::string TakeStrField(Json& reply, const char* name) {
  if (!reply.is_object()) return std::string();
  const auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return std::string();
  // get_ref gives access to the string inside the reply, which is why the reply is taken by
  // non-const reference. The member is left in a moved-from state and must not be read again.
  return std::move(it->get_ref<std::string&>());
}

}  // namespace

// One exchange with the service on behalf of a request method. Declared a friend of CofferClient so that
// the methods share one implementation without private members in the public header.
class RequestCall {
 public:
  // Holds a reference only, so the client must outlive the call object; each request method
  // creates one on its own stack. Errors go straight into the client's last-error members.
  explicit RequestCall(CofferClient& client) : c_(client) {}

  // Step 1 of every method: a client that failed construction answers at once.
  bool Usable() {
    if (c_.init_status_ == kOk) return true;
    // Records the construction error again, so that code and text are those of this call whatever
    // was recorded before.
    Record(c_.init_status_, c_.init_error_);
    return false;
  }

  // Records and returns the same code, letting a caller report and leave in one statement.
  ClientError Refuse(ClientError code, std::string text) {
    Record(code, std::move(text));
    return code;
  }

  // Connects, authenticates, sends `request`, reads and parses the reply and checks its code, all within
  // one deadline of the client's timeout. On kOk the reply is an accepted object with code 0. Request and
  // reply texts are wiped once used: they may carry secret values. `secret_request_members` are also wiped
  // inside the request object.
  ClientError Exchange(Json& request, Json& reply,
                       std::initializer_list<const char*> secret_request_members = {}) {
    const RequestDeadline deadline = RequestDeadline::After(c_.rpc_timeout_sec_);
    // Every exchange opens and authenticates its own connection, and UniqueFd closes it on each
    // return path. Connect has already recorded its error when it returns -1, so that code is
    // passed on as it stands.
    UniqueFd fd(c_.Connect(deadline));
    if (!fd.Valid()) return c_.last_error_;

    bool ok = false;
    std::string body = SafeDump(request, ok);
    // Must follow SafeDump, which still needs the values, and comes before the check of `ok` so
    // that a failed dump leaves the secrets wiped as well.
    CleanseJsonSecrets(request, secret_request_members.begin(), secret_request_members.size());
    if (!ok) return Refuse(kInvalidRequest, "Request contains invalid UTF-8 bytes");
    const bool sent = c_.SendRequest(fd.Get(), body, deadline);
    WipeString(body);
    // SendRequest has already recorded the detailed text; calling Refuse here would overwrite it.
    // The same holds for ReceiveResponse below.
    if (!sent) return kSendFailed;

    std::string text;
    if (!c_.ReceiveResponse(fd.Get(), text, deadline)) {
      // A failed read can still leave part of a reply here, since ReceiveResponse sizes the buffer
      // to the announced length and fills it as bytes arrive.
      WipeString(text);
      return kRecvFailed;
    }
    reply = ParseReply(text);
    WipeString(text);
    // Returns the mapped code, not the raw one, because the service may send a number that
    // ClientError does not know.
    if (ParseResponse(reply) != 0) return c_.last_error_;
    return kOk;
  }

 private:
  void Record(ClientError code, std::string text) {
    c_.last_error_ = code;
    c_.last_error_message_ = std::move(text);
  }

  // Maps the reply's code into the object's last error; returns the service's raw code.
  int32_t ParseResponse(const Json& reply) {
    if (!reply.is_object()) {
      Record(kRecvFailed, "Invalid JSON response");
      return -999;
    }
    // A reply without a usable "code" gets -999, which is not 0 and therefore counts as a failure.
    const int32_t raw = SafeIntField(reply, "code", -999);
    if (raw != 0) {
      const ClientError code =
          (raw >= kRecvFailed && raw <= kTeeUnavailable) ? static_cast<ClientError>(raw) : kRecvFailed;
      // The service's own message wins; the generic text of the mapped code fills in when there is
      // none.
      Record(code, SafeStrField(reply, "msg", ErrorToString(code)));
      return raw;
    }
    // Success clears the last error, so a failure of an earlier call does not linger.
    Record(kOk, std::string());
    return 0;
  }

  CofferClient& c_;
};

ClientError CofferClient::GetSecret(const std::string& name, std::string& value,
                                    const std::string& file_path) {
  RequestCall call(*this);
  if (!call.Usable()) return init_status_;
  if (!file_path.empty()) {
    if (const char* problem = FilePathProblem(file_path)) return call.Refuse(kInvalidRequest, problem);
  }
  Json request = {{"method", "GetSecret"}, {"module", module_name_}, {"name", name}};
  // The member is sent only when a path was given, so the service can tell the two kinds of
  // request apart.
  if (!file_path.empty()) request["file_path"] = file_path;
  Json reply;
  const ClientError rc = call.Exchange(request, reply);
  if (rc != kOk) return rc;
  // Assigned only after an accepted reply; on any error the caller's string keeps its old content.
  value = TakeStrField(reply, "value");
  return kOk;
}

ClientError CofferClient::ListSecrets(std::vector<std::string>& names) {
  RequestCall call(*this);
  if (!call.Usable()) return init_status_;
  Json request = {{"method", "ListSecrets"}, {"module", module_name_}};
  Json reply;
  const ClientError rc = call.Exchange(request, reply);
  if (rc != kOk) return rc;
  // Collected aside and moved out at the end, so `names` is replaced as a whole. Elements that are
  // not strings are skipped, and a reply without an array gives an empty list with kOk.
  std::vector<std::string> result;
  const auto it = reply.find("names");
  if (it != reply.end() && it->is_array()) {
    for (const auto& element : *it) {
      if (element.is_string()) result.push_back(element.get<std::string>());
    }
  }
  names = std::move(result);
  return kOk;
}

ClientError CofferClient::HasSecret(const std::string& name, bool& exists) {
  RequestCall call(*this);
  if (!call.Usable()) return init_status_;
  Json request = {{"method", "HasSecret"}, {"module", module_name_}, {"name", name}};
  Json reply;
  const ClientError rc = call.Exchange(request, reply);
  if (rc != kOk) return rc;
  exists = SafeBoolField(reply, "exists");
  return kOk;
}

ClientError CofferClient::GetSystemSecret(const std::string& name, std::string& value) {
  RequestCall call(*this);
  if (!call.Usable()) return init_status_;
  // Carries no module member, unlike GetSecret; the module name still reaches the service through
  // the authentication in Connect.
  Json request = {{"method", "GetSystemSecret"}, {"name", name}};
  Json reply;
  const ClientError rc = call.Exchange(request, reply);
  if (rc != kOk) return rc;
  value = TakeStrField(reply, "value");
  return kOk;
}

ClientError CofferClient::SetSecret(const std::string& name, const std::string& value) {
  RequestCall call(*this);
  if (!call.Usable()) return init_status_;
  if (!ValidSecretName(name)) {
    return call.Refuse(kInvalidRequest,
                       "invalid secret name '" + name + "' (must match ^[a-z][a-z0-9_]{1,63}$)");
  }
  if (value.size() > kMaxSecretValueBytes)
    return call.Refuse(kInvalidRequest, ValueTooLargeText(value.size()));
  Json request = {{"method", "SetSecret"}, {"module", module_name_}, {"name", name}, {"value", value}};
  Json reply;
  // Names "value" so that the copy inside the request object is wiped after serialization. The
  // caller's own string is not touched.
  return call.Exchange(request, reply, {"value"});
}

ClientError CofferClient::SetSystemSecret(const std::string& name, const std::string& value, int tier) {
  RequestCall call(*this);
  if (!call.Usable()) return init_status_;
  if (!ValidSecretName(name)) {
    return call.Refuse(kInvalidRequest,
                       "invalid system secret key '" + name + "' (must match ^[a-z][a-z0-9_]{1,63}$)");
  }
  if (tier != 1 && tier != 2) {
    return call.Refuse(kInvalidRequest,
                       "tier must be 1 (readwrite) or 2 (readonly), got " + std::to_string(tier));
  }
  if (value.size() > kMaxSecretValueBytes)
    return call.Refuse(kInvalidRequest, ValueTooLargeText(value.size()));
  Json request = {{"method", "SetSystemSecret"}, {"name", name}, {"value", value}, {"tier", tier}};
  Json reply;
  return call.Exchange(request, reply, {"value"});
}

ClientError CofferClient::SetPersistState(const std::string& slot, uint32_t value) {
  RequestCall call(*this);
  if (!call.Usable()) return init_status_;
  // Slots follow the purpose rule of 1 to 32 characters, not the longer one for secret names.
  if (!ValidPurpose(slot)) {
    return call.Refuse(kInvalidRequest,
                       "invalid persist slot name '" + slot + "' (must match ^[a-z][a-z0-9_]{0,31}$)");
  }
  Json request = {{"method", "SetPersistState"}, {"module", module_name_}, {"name", slot}, {"value", value}};
  Json reply;
  return call.Exchange(request, reply);
}

ClientError CofferClient::GetPersistState(const std::string& slot, uint32_t& value, bool& exists) {
  RequestCall call(*this);
  if (!call.Usable()) return init_status_;
  if (!ValidPurpose(slot)) {
    return call.Refuse(kInvalidRequest,
                       "invalid persist slot name '" + slot + "' (must match ^[a-z][a-z0-9_]{0,31}$)");
  }
  Json request = {{"method", "GetPersistState"}, {"module", module_name_}, {"name", slot}};
  Json reply;
  const ClientError rc = call.Exchange(request, reply);
  if (rc != kOk) return rc;
  // Both members are checked before either output is written, so the caller never sees a new value
  // paired with an old `exists`. The number is required even when `exists` is false.
  uint32_t v = 0;
  if (!ReadUint32(reply, "value", v) || !IsMember(reply, "exists", &Json::is_boolean)) {
    return call.Refuse(kRecvFailed, "incomplete persist state response");
  }
  value = v;
  exists = reply["exists"].get<bool>();
  return kOk;
}

namespace {
// Shared by the four vault and key methods below.
constexpr const char* kInvalidPurposeText = "invalid purpose (expect ^[a-z][a-z0-9_]{0,31}$)";
}  // namespace

ClientError CofferClient::InitVault(const std::string& purpose, bool* created) {
  RequestCall call(*this);
  if (!call.Usable()) return init_status_;
  if (!ValidPurpose(purpose)) return call.Refuse(kInvalidRequest, kInvalidPurposeText);
  Json request = {{"method", "InitVault"}, {"purpose", purpose}};
  Json reply;
  const ClientError rc = call.Exchange(request, reply);
  if (rc != kOk) return rc;
  // `created` is optional; callers that do not care pass a null pointer.
  if (created != nullptr) *created = SafeBoolField(reply, "created");
  return kOk;
}

ClientError CofferClient::GetVaultKey(const std::string& purpose, VaultKeyOut& out) {
  static constexpr const char* kSecretKeys[] = {"key_hex"};
  RequestCall call(*this);
  if (!call.Usable()) return init_status_;
  if (!ValidPurpose(purpose)) return call.Refuse(kInvalidRequest, kInvalidPurposeText);
  Json request = {{"method", "GetVaultKey"}, {"purpose", purpose}};
  Json reply;
  // No early return on failure here: control has to reach the cleansing of the reply at the end.
  // If the exchange fails, `out` stays as it was.
  ClientError rc = call.Exchange(request, reply);
  if (rc == kOk) {
    // The old key is wiped before the assignment, which might otherwise free its buffer with the
    // key still in it.
    WipeString(out.key_hex);
    out.key_hex = SafeStrField(reply, "key_hex", std::string());
    out.salt_hex = SafeStrField(reply, "salt_hex", std::string());
    out.iter = SafeIntField(reply, "iter", 0);
    // All three fields must be usable together. If one is not, the key and salt are wiped and iter
    // becomes 0, so no half-filled result remains, and Refuse replaces the kOk that Exchange
    // recorded.
    if (out.key_hex.size() != kHexFieldBytes || out.salt_hex.size() != kHexFieldBytes || out.iter <= 0) {
      WipeString(out.key_hex);
      WipeString(out.salt_hex);
      out.iter = 0;
      rc = call.Refuse(kRecvFailed, "incomplete vault key response");
    }
  }
  // The key was copied out of the reply, so the parsed original is wiped here, before the
  // assignment below releases the tree.
  CleanseJsonSecrets(reply, kSecretKeys, sizeof(kSecretKeys) / sizeof(kSecretKeys[0]));
  reply = nullptr;
  return rc;
}

ClientError CofferClient::GetVaultCredential(const std::string& purpose, VaultCredential& out) {
  static constexpr const char* kSecretKeys[] = {"password"};
  RequestCall call(*this);
  if (!call.Usable()) return init_status_;
  if (!ValidPurpose(purpose)) return call.Refuse(kInvalidRequest, kInvalidPurposeText);
  Json request = {{"method", "GetVaultCredential"}, {"purpose", purpose}};
  Json reply;
  ClientError rc = call.Exchange(request, reply);
  if (rc == kOk) {
    WipeString(out.password);
    out.password = SafeStrField(reply, "password", std::string());
    out.salt_hex = SafeStrField(reply, "salt_hex", std::string());
    out.iter = SafeIntField(reply, "iter", 0);
    // A password has no fixed length, so it only has to be non-empty; salt and iteration count
    // follow the same rules as in GetVaultKey.
    if (out.password.empty() || out.salt_hex.size() != kHexFieldBytes || out.iter <= 0) {
      WipeString(out.password);
      WipeString(out.salt_hex);
      out.iter = 0;
      rc = call.Refuse(kRecvFailed, "incomplete vault credential response");
    }
  }
  CleanseJsonSecrets(reply, kSecretKeys, sizeof(kSecretKeys) / sizeof(kSecretKeys[0]));
  reply = nullptr;
  return rc;
}

ClientError CofferClient::DeriveKey(const std::string& purpose, std::string& key) {
  static constexpr const char* kSecretKeys[] = {"key_hex"};
  RequestCall call(*this);
  if (!call.Usable()) return init_status_;
  if (!ValidPurpose(purpose)) return call.Refuse(kInvalidRequest, kInvalidPurposeText);
  Json request = {{"method", "DeriveKey"}, {"purpose", purpose}};
  Json reply;
  ClientError rc = call.Exchange(request, reply);
  if (rc == kOk) {
    WipeString(key);
    key = SafeStrField(reply, "key_hex", std::string());
    // On a wrong length the caller's previous key is already gone, as it was wiped before the new
    // one was stored; a failed exchange leaves it in place.
    if (key.size() != kHexFieldBytes) {
      WipeString(key);
      rc = call.Refuse(kRecvFailed, "invalid derived key response");
    }
  }
  CleanseJsonSecrets(reply, kSecretKeys, sizeof(kSecretKeys) / sizeof(kSecretKeys[0]));
  reply = nullptr;
  return rc;
}

}  // namespace coffer
