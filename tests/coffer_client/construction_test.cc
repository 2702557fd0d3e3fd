// Construction checks of CofferClient and the behaviour of an unusable client.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "coffer/coffer_client.h"
#include "fake_coffer_daemon.h"
#include "tests/support/test_util/scoped_env.h"

namespace coffer {
namespace {

using testing::FakeCofferDaemon;
using vopa_core::testing::ScopedEnv;

// The caller embeds the object and compiles its inline accessors: its size and layout are fixed.
static_assert(sizeof(CofferClient) == 184, "CofferClient layout belongs to the library's interface");
// The code crosses the library boundary as a plain return value, so a changed underlying type
// stops the build here instead of misreading results in callers built earlier.
static_assert(sizeof(ClientError) == 4, "ClientError is a 32-bit enumeration");
// On a 64-bit libstdc++ build the two strings take 32 bytes each, and the iteration count with its
// padding fills the last 8: 32 + 32 + 8 = 72. Callers allocate these records themselves, so a new
// or resized field would make the library write past what an older caller reserved.
static_assert(sizeof(CofferClient::VaultKeyOut) == 72 && sizeof(CofferClient::VaultCredential) == 72,
              "vault records belong to the library's interface");

// Fetched from the library rather than spelled out, so tests using it check that LastError falls
// back to the code's general text. The wording itself is pinned once, in ErrorTextsCoverEveryCode.
const std::string kNotInitText = ErrorToString(kNotInitialized);

// One constructor call and its outcome. The path and module are std::string rather than const
// char* because some rows carry NUL bytes inside the value.
struct ConstructionCase {
  const char* label;
  std::string socket_path;
  std::string module;
  const char* env;  // EM_APP_NAME, nullptr: unset
  // Expected result of IsInitialized(), which returns a ClientError and not a bool, so success is
  // kOk.
  ClientError status;
  // Expected LastError() right after construction; empty for a usable client.
  std::string text;
};

// Most rows break a single rule, and the last breaks two: a 65-byte module with a 201-byte path
// reports the module, which fixes the order of the checks.
TEST(CofferClientConstruction, ChecksArgumentsInOrder) {
  const std::string ok_path = "/run/coffer.sock";
  // Limits are tested on both sides: 64 module bytes pass and 65 fail; "/" plus 106 characters is
  // 107 path bytes and passes, one more fails, since a Linux socket address holds 108 bytes
  // including the terminator. Rows with embedded NULs pass an explicit length, because building
  // the string from a bare literal would stop at the first NUL and test a shorter value. A NUL is
  // accepted in a module name but refused in a path.
  const std::vector<ConstructionCase> cases = {
      {"usable", ok_path, "walker", nullptr, kOk, ""},
      {"empty module, env unset", ok_path, "", nullptr, kNotInitialized, kNotInitText},
      {"empty module, env empty", ok_path, "", "", kNotInitialized, kNotInitText},
      {"empty module, env set", ok_path, "", "from_env", kOk, ""},
      {"module 64 bytes", ok_path, std::string(64, 'm'), nullptr, kOk, ""},
      {"module 65 bytes", ok_path, std::string(65, 'm'), nullptr, kNotInitialized,
       "module name too long: 65 bytes (max 64)"},
      {"overlong ascii", ok_path, "a\xC1\x81", nullptr, kNotInitialized,
       "module name contains invalid UTF-8 bytes"},
      {"overlong three byte", ok_path, "\xE0\x80\xAF", nullptr, kNotInitialized,
       "module name contains invalid UTF-8 bytes"},
      {"surrogate", ok_path, "\xED\xA0\x80", nullptr, kNotInitialized,
       "module name contains invalid UTF-8 bytes"},
      {"lone continuation", ok_path, "a\x80", nullptr, kNotInitialized,
       "module name contains invalid UTF-8 bytes"},
      {"cut sequence", ok_path, "ab\xE2\x82", nullptr, kNotInitialized,
       "module name contains invalid UTF-8 bytes"},
      {"above U+10FFFF", ok_path, "\xF4\x90\x80\x80", nullptr, kNotInitialized,
       "module name contains invalid UTF-8 bytes"},
      {"five byte lead", ok_path, "\xF8\x88\x80\x80\x80", nullptr, kNotInitialized,
       "module name contains invalid UTF-8 bytes"},
      {"multibyte ok", ok_path, "m\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr, kOk, ""},
      {"zero byte inside name", ok_path, std::string("a\0b", 3), nullptr, kOk, ""},
      {"path 107 bytes", "/" + std::string(106, 'p'), "walker", nullptr, kOk, ""},
      {"path 108 bytes", "/" + std::string(107, 'p'), "walker", nullptr, kNotInitialized,
       "socket path too long: 108 bytes (max 107)"},
      {"empty path", "", "walker", nullptr, kNotInitialized, "socket path is empty"},
      {"abstract path", std::string("\0coffer", 7), "walker", nullptr, kNotInitialized,
       "socket path starts with a NUL byte (abstract socket addresses are not accepted)"},
      {"NUL inside path", std::string("/run/a\0b", 8), "walker", nullptr, kNotInitialized,
       "socket path contains a NUL byte"},
      {"bad module and bad path", "/" + std::string(200, 'p'), std::string(65, 'm'), nullptr, kNotInitialized,
       "module name too long: 65 bytes (max 64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Must come before the client, whose constructor reads the variable when the module is empty.
    // A value inherited from the shell would otherwise decide the "env unset" rows.
    ScopedEnv env("EM_APP_NAME", c.env);
    CofferClient client(c.socket_path, c.module, 5, 2000);
    EXPECT_EQ(client.IsInitialized(), c.status);
    EXPECT_EQ(client.LastError(), c.text);
  }
}

// Checks that the failed construction is remembered: later calls repeat its code and text, leave
// their outputs alone and never reach the socket.
TEST(CofferClientConstruction, UnusableClientAnswersEveryCallWithoutConnecting) {
  ScopedEnv env("EM_APP_NAME", nullptr);
  FakeCofferDaemon daemon;
  // The socket path is valid and a daemon is listening on it, so the empty module is the only
  // reason to refuse, and a stray connection attempt would be noticed.
  CofferClient client(daemon.SocketPath(), "", 5, 0);
  ASSERT_EQ(client.IsInitialized(), kNotInitialized);

  // Outputs start with recognisable values so that a call which clears or overwrites them before
  // refusing is caught after the loop.
  std::string value = "kept";
  std::vector<std::string> names = {"kept"};
  bool flag = true;
  uint32_t number = 7;
  CofferClient::VaultKeyOut key_out{"k", "s", 3};
  CofferClient::VaultCredential cred{"p", "s", 3};
  // Some arguments are bad on purpose: SetSecret gets a one-byte name and 9000 bytes of value,
  // SetSystemSecret gets tier 9. They must still answer kNotInitialized and not kInvalidRequest,
  // so the state check has to run before the argument checks. Connect's result is cast so that it
  // fits the same table.
  const std::vector<std::pair<const char*, std::function<ClientError()>>> calls = {
      {"GetSecret", [&] { return client.GetSecret("walk", value, "/opt/x.enc"); }},
      {"ListSecrets", [&] { return client.ListSecrets(names); }},
      {"HasSecret", [&] { return client.HasSecret("walk", flag); }},
      {"GetSystemSecret", [&] { return client.GetSystemSecret("walk", value); }},
      {"SetSecret", [&] { return client.SetSecret("x", std::string(9000, 'v')); }},
      {"SetSystemSecret", [&] { return client.SetSystemSecret("walk", "v", 9); }},
      {"SetPersistState", [&] { return client.SetPersistState("slot", 1); }},
      {"GetPersistState", [&] { return client.GetPersistState("slot", number, flag); }},
      {"InitVault", [&] { return client.InitVault("disk", &flag); }},
      {"GetVaultKey", [&] { return client.GetVaultKey("disk", key_out); }},
      {"GetVaultCredential", [&] { return client.GetVaultCredential("disk", cred); }},
      {"DeriveKey", [&] { return client.DeriveKey("disk", value); }},
      {"Connect", [&] { return static_cast<ClientError>(client.Connect()); }},
  };
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    EXPECT_EQ(call(), kNotInitialized);
    EXPECT_EQ(client.LastError(), kNotInitText);
  }
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  // HasSecret, GetPersistState and InitVault were all handed this flag, so it also shows that none
  // of them reset it to false.
  EXPECT_TRUE(flag);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(key_out.key_hex, "k");
  // Success here means the wait ran out. It sits after the loop so that one 50 ms delay covers the
  // whole table.
  EXPECT_FALSE(daemon.WaitForConnections(1, std::chrono::milliseconds(50)));
}

// The codes run without a gap from -4 to 12; -5, 13 and -999 lie outside and must give the
// fallback text. A new code needs its own row here, and 13 would then stop being an example of an
// unknown one.
TEST(CofferClientConstruction, ErrorTextsCoverEveryCode) {
  const std::vector<std::pair<int, const char*>> texts = {
      {-5, "Unknown error"},
      {-4, "Failed to receive response"},
      {-3, "Failed to send request"},
      {-2, "Failed to connect to UDS socket"},
      {-1,
       "Client not initialized (module name empty/too long/invalid UTF-8, or socket path too long; see "
       "LastError "
       "for details)"},
      {0, "OK"},
      {1, "Server not initialized"},
      {2, "Module not loaded"},
      {3, "Secret not found"},
      {4, "Permission denied"},
      {5, "Invalid request"},
      {6, "Failed to load .enc file"},
      {7, "Dynamic loading disabled"},
      {8, ".enc file integrity check failed (corrupted or tampered)"},
      {9, "Authentication failed"},
      {10, "Failed to set secret"},
      {11, "Unknown persist state slot"},
      {12, "TEE unavailable (persist state read/write failed)"},
      {13, "Unknown error"},
      {-999, "Unknown error"},
  };
  // Codes are kept as int so the table can hold values that have no enumerator. The comparison is
  // by content, not by pointer, and the number is printed on failure because many rows share one
  // text.
  for (const auto& [code, text] : texts) {
    EXPECT_STREQ(ErrorToString(static_cast<ClientError>(code)), text) << code;
  }
}

}  // namespace
}  // namespace coffer
