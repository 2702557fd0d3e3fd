// The request methods against the scripted daemon: exact wire bytes, argument checks, reply handling.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "coffer/coffer_client.h"
#include "fake_coffer_daemon.h"

namespace coffer {
namespace {

using testing::FakeCofferDaemon;
using testing::Frame;
using testing::ServeOnce;

// Expected first frame of a connection. Its module must match the one MakeClient passes. Keys are
// in alphabetical order without spaces, as in the request bodies below, because the comparison is
// byte for byte.
const std::string kAuthBody = R"({"method":"Auth","module":"mod"})";
// A well-formed key or salt: 64 hex digits, the length the vault replies must have.
const std::string kHex64(64, 'a');

// GoogleTest builds a new fixture for each test, so each starts with its own daemon and a
// connection count of zero. The usual pattern is to push a scripted reply, make one call, then
// wait through Served for that connection to end before reading its record.
class CofferRequestTest : public ::testing::Test {
 protected:
  // The client is returned by value but built directly in the caller's variable, so no copy or
  // move takes place.
  CofferClient MakeClient() { return CofferClient(daemon_.SocketPath(), "mod", 5, 0); }

  // Records of the connections served so far, once `count` of them have ended.
  std::vector<testing::ConnectionRecord> Served(std::size_t count) {
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one. After a timeout the list may therefore be shorter than `count`.
    EXPECT_TRUE(daemon_.WaitForConnections(count));
    return daemon_.Connections();
  }

  FakeCofferDaemon daemon_;
};

// Compares the raw bytes of whole connections, so a reordered key, a changed escape or an
// additional frame breaks the test.
TEST_F(CofferRequestTest, SendsExactFramesForAuthAndEveryRequest) {
  // `body` is the JSON of the request alone; the framing and the preceding Auth frame are added
  // when comparing.
  struct WireCase {
    const char* label;
    std::function<ClientError(CofferClient&)> call;
    std::string body;
  };
  std::string s;
  std::vector<std::string> names;
  bool b = false;
  uint32_t u = 0;
  CofferClient::VaultKeyOut key_out;
  CofferClient::VaultCredential cred;
  // System secret and vault requests carry no module of their own; only the Auth frame names it.
  // The SetSecret row fixes the escaping: a quote, a newline and byte 0x01 are escaped, while
  // multibyte UTF-8 goes out unchanged. The largest 32-bit value must appear as a positive number,
  // which a signed conversion would turn into -1.
  const std::vector<WireCase> cases = {
      {"GetSecret with file",
       [&](CofferClient& c) { return c.GetSecret("walk", s, "/opt/rl/r9x_rl_bundle.enc"); },
       R"({"file_path":"/opt/rl/r9x_rl_bundle.enc","method":"GetSecret","module":"mod","name":"walk"})"},
      {"GetSecret without file", [&](CofferClient& c) { return c.GetSecret("bundle_manifest", s); },
       R"({"method":"GetSecret","module":"mod","name":"bundle_manifest"})"},
      {"ListSecrets", [&](CofferClient& c) { return c.ListSecrets(names); },
       R"({"method":"ListSecrets","module":"mod"})"},
      {"HasSecret", [&](CofferClient& c) { return c.HasSecret("Any Name", b); },
       R"({"method":"HasSecret","module":"mod","name":"Any Name"})"},
      {"GetSystemSecret", [&](CofferClient& c) { return c.GetSystemSecret("fleet_id", s); },
       R"({"method":"GetSystemSecret","name":"fleet_id"})"},
      {"SetSecret", [&](CofferClient& c) { return c.SetSecret("db_pass", "caf\xC3\xA9\"\n\x01"); },
       "{\"method\":\"SetSecret\",\"module\":\"mod\",\"name\":\"db_pass\",\"value\":"
       "\"caf\xC3\xA9\\\"\\n\\u0001\"}"},
      {"SetSystemSecret", [&](CofferClient& c) { return c.SetSystemSecret("fleet_id", "v", 2); },
       R"({"method":"SetSystemSecret","name":"fleet_id","tier":2,"value":"v"})"},
      {"SetPersistState", [&](CofferClient& c) { return c.SetPersistState("boot_count", 4294967295u); },
       R"({"method":"SetPersistState","module":"mod","name":"boot_count","value":4294967295})"},
      {"GetPersistState", [&](CofferClient& c) { return c.GetPersistState("boot_count", u, b); },
       R"({"method":"GetPersistState","module":"mod","name":"boot_count"})"},
      {"InitVault", [&](CofferClient& c) { return c.InitVault("disk", &b); },
       R"({"method":"InitVault","purpose":"disk"})"},
      {"GetVaultKey", [&](CofferClient& c) { return c.GetVaultKey("disk", key_out); },
       R"({"method":"GetVaultKey","purpose":"disk"})"},
      {"GetVaultCredential", [&](CofferClient& c) { return c.GetVaultCredential("disk", cred); },
       R"({"method":"GetVaultCredential","purpose":"disk"})"},
      {"DeriveKey", [&](CofferClient& c) { return c.DeriveKey("disk", s); },
       R"({"method":"DeriveKey","purpose":"disk"})"},
  };
  CofferClient client = MakeClient();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // Each request uses a connection of its own, so the daemon needs a new script before every
    // call.
    daemon_.Push(ServeOnce(R"({"code":0})"));
    // The result is ignored on purpose. A bare {"code":0} is not a complete answer for
    // GetPersistState or the vault getters, which fail after sending, and only the sent bytes
    // matter here.
    cases[i].call(client);
    // The daemon keeps records from the start of the test, so the wait is for i + 1 connections
    // and the newest record is at index i.
    const auto records = Served(i + 1);
    ASSERT_EQ(records.size(), i + 1);
    EXPECT_EQ(records[i].raw, Frame(kAuthBody) + Frame(cases[i].body));
  }
}

TEST_F(CofferRequestTest, ModuleNameComesFromEnvironmentWhenEmpty) {
  ::setenv("EM_APP_NAME", "env_module", 1);
  // The variable exists only while the constructor runs. The later request still carries
  // "env_module", so the name is taken once at construction and not read again per call.
  CofferClient client(daemon_.SocketPath(), "", 5, 0);
  ::unsetenv("EM_APP_NAME");
  daemon_.Push(ServeOnce(R"({"code":0})"));
  std::vector<std::string> names;
  EXPECT_EQ(client.ListSecrets(names), kOk);
  const auto records = Served(1);
  ASSERT_EQ(records[0].frames.size(), 2u);
  EXPECT_EQ(records[0].frames[0], R"({"method":"Auth","module":"env_module"})");
  EXPECT_EQ(records[0].frames[1], R"({"method":"ListSecrets","module":"env_module"})");
}

// Argument errors are found locally: the call returns kInvalidRequest with a precise text, and the
// daemon sees no connection.
TEST_F(CofferRequestTest, RefusesBadArgumentsWithoutConnecting) {
  struct ArgCase {
    const char* label;
    std::function<ClientError(CofferClient&)> call;
    std::string text;
  };
  std::string s = "kept";
  uint32_t u = 1;
  bool b = true;
  CofferClient::VaultKeyOut key_out;
  CofferClient::VaultCredential cred;
  const std::string traversal = "file_path contains directory traversal (..)";
  // 33 bytes is one more than the pattern allows: one leading letter plus at most 31 further
  // characters. Slot errors quote the name, while purpose errors do not.
  const std::string bad_slot33 =
      "invalid persist slot name '" + std::string(33, 's') + "' (must match ^[a-z][a-z0-9_]{0,31}$)";
  const std::string bad_purpose = "invalid purpose (expect ^[a-z][a-z0-9_]{0,31}$)";
  // The row with name 'X' and tier 9 breaks two rules and expects the name's text, so names are
  // checked before tiers. The ".enc" suffix is case-sensitive, and "/enc" fails for lack of the
  // dot. "/..cfg/x.enc" is refused although it is no parent reference, whereas two dots in the
  // middle of a component are accepted in AcceptsArgumentsAtTheLimits.
  const std::vector<ArgCase> cases = {
      {"relative file", [&](CofferClient& c) { return c.GetSecret("walk", s, "opt/x.enc"); },
       "file_path must be an absolute path"},
      {"upper-case suffix", [&](CofferClient& c) { return c.GetSecret("walk", s, "/opt/x.ENC"); },
       "file_path must end with .enc"},
      {"no suffix", [&](CofferClient& c) { return c.GetSecret("walk", s, "/enc"); },
       "file_path must end with .enc"},
      {"zero byte", [&](CofferClient& c) { return c.GetSecret("walk", s, std::string("/a\0b.enc", 8)); },
       "file_path contains null byte"},
      {"dot-dot inside", [&](CofferClient& c) { return c.GetSecret("walk", s, "/opt/../etc/x.enc"); },
       traversal},
      {"first component starts with dots",
       [&](CofferClient& c) { return c.GetSecret("walk", s, "/..cfg/x.enc"); }, traversal},
      {"secret name of one byte", [&](CofferClient& c) { return c.SetSecret("a", "v"); },
       "invalid secret name 'a' (must match ^[a-z][a-z0-9_]{1,63}$)"},
      {"secret name with digit first", [&](CofferClient& c) { return c.SetSecret("1ab", "v"); },
       "invalid secret name '1ab' (must match ^[a-z][a-z0-9_]{1,63}$)"},
      {"secret name upper case", [&](CofferClient& c) { return c.SetSecret("aB", "v"); },
       "invalid secret name 'aB' (must match ^[a-z][a-z0-9_]{1,63}$)"},
      {"secret name 65 bytes", [&](CofferClient& c) { return c.SetSecret(std::string(65, 'n'), "v"); },
       "invalid secret name '" + std::string(65, 'n') + "' (must match ^[a-z][a-z0-9_]{1,63}$)"},
      {"secret value 6145 bytes",
       [&](CofferClient& c) { return c.SetSecret("db_pass", std::string(6145, 'v')); },
       "secret value too large: 6145 bytes (max 6144)"},
      {"system tier 0", [&](CofferClient& c) { return c.SetSystemSecret("fleet_id", "v", 0); },
       "tier must be 1 (readwrite) or 2 (readonly), got 0"},
      {"system tier 3", [&](CofferClient& c) { return c.SetSystemSecret("fleet_id", "v", 3); },
       "tier must be 1 (readwrite) or 2 (readonly), got 3"},
      {"system name before tier", [&](CofferClient& c) { return c.SetSystemSecret("X", "v", 9); },
       "invalid system secret key 'X' (must match ^[a-z][a-z0-9_]{1,63}$)"},
      {"system value too large",
       [&](CofferClient& c) { return c.SetSystemSecret("fleet_id", std::string(6145, 'v'), 1); },
       "secret value too large: 6145 bytes (max 6144)"},
      {"slot 33 bytes", [&](CofferClient& c) { return c.SetPersistState(std::string(33, 's'), 1); },
       bad_slot33},
      {"empty slot", [&](CofferClient& c) { return c.GetPersistState("", u, b); },
       "invalid persist slot name '' (must match ^[a-z][a-z0-9_]{0,31}$)"},
      {"vault purpose 33", [&](CofferClient& c) { return c.InitVault(std::string(33, 'p')); }, bad_purpose},
      {"vault purpose empty", [&](CofferClient& c) { return c.GetVaultKey("", key_out); }, bad_purpose},
      {"credential purpose", [&](CofferClient& c) { return c.GetVaultCredential("Disk", cred); },
       bad_purpose},
      {"derive purpose", [&](CofferClient& c) { return c.DeriveKey("9disk", s); }, bad_purpose},
  };
  // One client serves the whole table, so a call that failed to replace the previous error text
  // would show up in the next row with a different text.
  CofferClient client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(client), kInvalidRequest);
    EXPECT_EQ(client.LastError(), c.text);
  }
  // This string was the output of the GetSecret and DeriveKey rows, so a refused call must not
  // clear it.
  EXPECT_EQ(s, "kept");
  EXPECT_FALSE(daemon_.WaitForConnections(1, std::chrono::milliseconds(50)));
}

// Counterpart of the refusals above: 6144 value bytes pass where 6145 fail, "n" plus 63 characters
// makes a 64-byte name, and "s" plus 31 makes a 32-byte slot.
TEST_F(CofferRequestTest, AcceptsArgumentsAtTheLimits) {
  std::string s;
  uint32_t u = 0;
  bool b = false;
  const std::vector<std::pair<const char*, std::function<ClientError(CofferClient&)>>> cases = {
      {"shortest file path", [&](CofferClient& c) { return c.GetSecret("walk", s, "/.enc"); }},
      {"dots inside a name", [&](CofferClient& c) { return c.GetSecret("walk", s, "/opt/a..b/x.enc"); }},
      {"secret name 64 bytes", [&](CofferClient& c) { return c.SetSecret("n" + std::string(63, '_'), "v"); }},
      {"secret value 6144 bytes",
       [&](CofferClient& c) { return c.SetSecret("db_pass", std::string(6144, 'v')); }},
      {"system tier 1", [&](CofferClient& c) { return c.SetSystemSecret("fleet_id", "v", 1); }},
      {"slot 32 bytes", [&](CofferClient& c) { return c.GetPersistState("s" + std::string(31, '9'), u, b); }},
      {"slot 1 byte", [&](CofferClient& c) { return c.SetPersistState("s", 0); }},
      {"purpose 32 bytes", [&](CofferClient& c) { return c.InitVault(std::string(32, 'p')); }},
  };
  CofferClient client = MakeClient();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    // One reply suits all rows: GetPersistState needs a numeric value and a boolean `exists`, and
    // the other methods tolerate fields they do not use or whose type they do not expect.
    daemon_.Push(ServeOnce(R"({"code":0,"value":1,"exists":false})"));
    EXPECT_EQ(cases[i].second(client), kOk);
    EXPECT_EQ(client.LastError(), "");
    EXPECT_EQ(Served(i + 1).size(), i + 1);
  }
}

// Unlike the argument checks, this error appears only when the request is turned into JSON, after
// the connection is open and Auth has been exchanged. The daemon therefore records a connection
// that holds the Auth frame alone.
TEST_F(CofferRequestTest, InvalidUtf8RequestClosesAfterAuthWithoutSending) {
  daemon_.Push(ServeOnce(R"({"code":0})"));
  CofferClient client = MakeClient();
  // Byte 0xFF never occurs in UTF-8. The name and size are valid, so the call gets past the
  // argument checks.
  EXPECT_EQ(client.SetSecret("db_pass", "bad\xFF"), kInvalidRequest);
  EXPECT_EQ(client.LastError(), "Request contains invalid UTF-8 bytes");
  const auto records = Served(1);
  ASSERT_EQ(records[0].frames.size(), 1u);
  EXPECT_EQ(records[0].frames[0], kAuthBody);
  // The client object is still alive here, so the close was made by the failing call and not by
  // the destructor.
  EXPECT_TRUE(records[0].peer_closed);
}

// How GetSecret maps the service's replies, including codes that do not fit 32 bits.
TEST_F(CofferRequestTest, MapsReplyCodesAndTexts) {
  // One scripted reply and what GetSecret must make of it.
  struct ReplyCase {
    std::string reply;
    ClientError rc;
    std::string text;
    std::string value;  // the output afterwards; it starts as "old"
  };
  // Codes must be JSON integers from -4 to 12; others become kRecvFailed. The large ones guard
  // against narrowing: 4294967296 is 2^32 and would shrink to 0, a false success, and 4294967299
  // would shrink to 3, "Secret not found". A string `msg` replaces the standard text, even for an
  // unknown code, and a `msg` of another type is ignored. With code 0, a missing or non-string
  // value still succeeds and gives an empty string. The last row nests 100000 arrays, which must
  // be rejected without exhausting the stack.
  const std::vector<ReplyCase> cases = {
      {R"({"code":0,"value":"abc"})", kOk, "", "abc"},
      {R"({"code":0})", kOk, "", ""},
      {R"({"code":0,"value":5})", kOk, "", ""},
      {R"({"code":0,"value":"caf)"
       "\xC3\xA9"
       R"("})",
       kOk, "", "caf\xC3\xA9"},
      {R"({"code":3})", kSecretNotFound, "Secret not found", "old"},
      {R"({"code":3,"msg":"no such key"})", kSecretNotFound, "no such key", "old"},
      {R"({"code":3,"msg":7})", kSecretNotFound, "Secret not found", "old"},
      {R"({"code":-2,"msg":"relayed"})", kConnectFailed, "relayed", "old"},
      {R"({"code":12})", kTeeUnavailable, "TEE unavailable (persist state read/write failed)", "old"},
      {R"({"code":13})", kRecvFailed, "Failed to receive response", "old"},
      {R"({"code":13,"msg":"newer service"})", kRecvFailed, "newer service", "old"},
      {R"({"code":-5})", kRecvFailed, "Failed to receive response", "old"},
      {R"({"code":"3"})", kRecvFailed, "Failed to receive response", "old"},
      {R"({"code":0.0,"value":"abc"})", kRecvFailed, "Failed to receive response", "old"},
      {R"({"code":0e0,"value":"abc"})", kRecvFailed, "Failed to receive response", "old"},
      {R"({"value":"abc"})", kRecvFailed, "Failed to receive response", "old"},
      {R"({"code":4294967296,"value":"abc"})", kRecvFailed, "Failed to receive response", "old"},
      {R"({"code":4294967299,"value":"abc"})", kRecvFailed, "Failed to receive response", "old"},
      {R"({"code":-4294967296,"value":"abc"})", kRecvFailed, "Failed to receive response", "old"},
      {R"({"code":18446744073709551616,"value":"abc"})", kRecvFailed, "Failed to receive response", "old"},
      {R"([0,"abc"])", kRecvFailed, "Invalid JSON response", "old"},
      {R"("text")", kRecvFailed, "Invalid JSON response", "old"},
      {R"(not json)", kRecvFailed, "Invalid JSON response", "old"},
      {R"({"code":0} {"code":0})", kRecvFailed, "Invalid JSON response", "old"},
      {R"({"code":0 /* note */})", kRecvFailed, "Invalid JSON response", "old"},
      {"{\"code\":0,\"value\":\"\xFF\"}", kRecvFailed, "Invalid JSON response", "old"},
      {std::string(100000, '[') + std::string(100000, ']'), kRecvFailed, "Invalid JSON response", "old"},
  };
  CofferClient client = MakeClient();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Shortened because the nested row is 200000 bytes long and would flood a failure message.
    SCOPED_TRACE(cases[i].reply.substr(0, 80));
    daemon_.Push(ServeOnce(cases[i].reply));
    // Set anew for each row, so a failing reply that touches the output is told apart from one
    // that leaves it alone.
    std::string value = "old";
    EXPECT_EQ(client.GetSecret("walk", value, "/opt/b.enc"), cases[i].rc);
    EXPECT_EQ(client.LastError(), cases[i].text);
    EXPECT_EQ(value, cases[i].value);
    // Called only for its wait: the connection must have ended before the next script is pushed.
    Served(i + 1);
  }
}

TEST_F(CofferRequestTest, AcceptedReplyClearsEarlierError) {
  CofferClient client = MakeClient();
  std::string value;
  // Refused locally, so no script is needed yet; it only leaves an error text behind for the next
  // call to clear.
  EXPECT_EQ(client.GetSecret("walk", value, "relative.enc"), kInvalidRequest);
  daemon_.Push(ServeOnce(R"({"code":0,"value":"v"})"));
  EXPECT_EQ(client.GetSecret("walk", value), kOk);
  EXPECT_EQ(client.LastError(), "");
}

// Shows the lenient side of reply handling: with code 0, a field of the wrong type gives an empty
// or false output, not an error.
TEST_F(CofferRequestTest, ReadsMethodOutputs) {
  CofferClient client = MakeClient();
  std::size_t served = 0;
  // Pushes a reply and counts it, so the check at the end can compare connections with replies
  // without a hand-kept number.
  auto serve = [&](const std::string& reply) {
    daemon_.Push(ServeOnce(reply));
    ++served;
  };

  std::vector<std::string> names = {"stale"};
  // Entries that are not strings are skipped and the rest keep their order. The earlier "stale"
  // entry must go, so the list is replaced and not appended to.
  serve(R"({"code":0,"names":["a",1,"b",null,{"c":1}]})");
  EXPECT_EQ(client.ListSecrets(names), kOk);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // A string in place of the array counts as no names, and the result of the previous call is
  // cleared.
  serve(R"({"code":0,"names":"a"})");
  EXPECT_EQ(client.ListSecrets(names), kOk);
  EXPECT_TRUE(names.empty());

  bool exists = false;
  serve(R"({"code":0,"exists":true})");
  EXPECT_EQ(client.HasSecret("walk", exists), kOk);
  EXPECT_TRUE(exists);
  // `exists` is still true from the call before, so this shows that a non-boolean actively writes
  // false.
  serve(R"({"code":0,"exists":"yes"})");
  EXPECT_EQ(client.HasSecret("walk", exists), kOk);
  EXPECT_FALSE(exists);

  std::string value = "old";
  serve(R"({"code":0,"value":"sys"})");
  EXPECT_EQ(client.GetSystemSecret("fleet_id", value), kOk);
  EXPECT_EQ(value, "sys");
  serve(R"({"code":0,"value":false})");
  EXPECT_EQ(client.GetSystemSecret("fleet_id", value), kOk);
  EXPECT_EQ(value, "");

  bool created = false;
  serve(R"({"code":0,"created":true})");
  EXPECT_EQ(client.InitVault("disk", &created), kOk);
  EXPECT_TRUE(created);
  // The number 1 is not accepted as true; only a JSON boolean counts.
  serve(R"({"code":0,"created":1})");
  EXPECT_EQ(client.InitVault("disk", &created), kOk);
  EXPECT_FALSE(created);
  // The `created` output is optional, and a null pointer must be tolerated even when the reply
  // carries the field.
  serve(R"({"code":0,"created":true})");
  EXPECT_EQ(client.InitVault("disk", nullptr), kOk);

  // As many connections as replies: no call reused a connection or opened a second one.
  EXPECT_EQ(Served(served).size(), served);
}

// Persist state is read strictly, unlike the outputs above: a missing or mistyped field fails the
// whole call, so a caller cannot mistake a damaged reply for a stored zero.
TEST_F(CofferRequestTest, ChecksPersistStateReplies) {
  struct PersistCase {
    std::string reply;
    bool ok;
    // Looked at only when `ok` is true; the zeros in the failing rows are placeholders.
    uint32_t value;
  };
  // 4294967295 is the largest value that fits. One more would wrap to 0 and -1 would wrap to
  // 4294967295, so both are refused and not converted.
  const std::vector<PersistCase> cases = {
      {R"({"code":0,"value":4294967295,"exists":true})", true, 4294967295u},
      {R"({"code":0,"value":0,"exists":false})", true, 0},
      {R"({"code":0,"value":4294967296,"exists":true})", false, 0},
      {R"({"code":0,"value":-1,"exists":true})", false, 0},
      {R"({"code":0,"value":1.5,"exists":true})", false, 0},
      {R"({"code":0,"value":"1","exists":true})", false, 0},
      {R"({"code":0,"value":1})", false, 0},
      {R"({"code":0,"value":1,"exists":"true"})", false, 0},
  };
  CofferClient client = MakeClient();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].reply);
    daemon_.Push(ServeOnce(cases[i].reply));
    // 77 occurs in no reply, so finding it afterwards proves that the output was not written.
    uint32_t value = 77;
    bool exists = false;
    if (cases[i].ok) {
      EXPECT_EQ(client.GetPersistState("boot_count", value, exists), kOk);
      EXPECT_EQ(value, cases[i].value);
    } else {
      EXPECT_EQ(client.GetPersistState("boot_count", value, exists), kRecvFailed);
      EXPECT_EQ(client.LastError(), "incomplete persist state response");
      EXPECT_EQ(value, 77u);
      EXPECT_FALSE(exists);
    }
    Served(i + 1);
  }
}

// Vault outputs have two failure behaviours, both pinned here: an accepted but incomplete reply
// clears the record, while an error code from the service leaves it as it was.
TEST_F(CofferRequestTest, ChecksVaultReplies) {
  // One digit short of the required 64.
  const std::string hex63(63, 'b');
  CofferClient client = MakeClient();
  std::size_t served = 0;
  auto serve = [&](const std::string& reply) {
    daemon_.Push(ServeOnce(reply));
    ++served;
  };

  CofferClient::VaultKeyOut key_out;
  serve(R"({"code":0,"key_hex":")" + kHex64 + R"(","salt_hex":")" + kHex64 + R"(","iter":100000})");
  EXPECT_EQ(client.GetVaultKey("disk", key_out), kOk);
  EXPECT_EQ(key_out.key_hex, kHex64);
  EXPECT_EQ(key_out.iter, 100000);
  // Each row spoils one field: a 63-digit key, a zero count, a count of 4294967297, which would
  // narrow to a plausible 1, and an absent salt.
  const std::vector<std::string> bad_keys = {
      R"({"code":0,"key_hex":")" + hex63 + R"(","salt_hex":")" + kHex64 + R"(","iter":1})",
      R"({"code":0,"key_hex":")" + kHex64 + R"(","salt_hex":")" + kHex64 + R"(","iter":0})",
      R"({"code":0,"key_hex":")" + kHex64 + R"(","salt_hex":")" + kHex64 + R"(","iter":4294967297})",
      R"({"code":0,"key_hex":")" + kHex64 + R"(","iter":1})",
  };
  for (const auto& reply : bad_keys) {
    SCOPED_TRACE(reply);
    // Refilled for every row, since the previous failure emptied the record and would hide a call
    // that no longer clears it.
    key_out = {"prev", "prev", 5};
    serve(reply);
    EXPECT_EQ(client.GetVaultKey("disk", key_out), kRecvFailed);
    EXPECT_EQ(client.LastError(), "incomplete vault key response");
    EXPECT_EQ(key_out.key_hex, "");
    EXPECT_EQ(key_out.salt_hex, "");
    EXPECT_EQ(key_out.iter, 0);
  }
  key_out = {"prev", "prev", 5};
  // The reply carries a valid key next to error code 4; the key must be ignored and the old
  // contents kept.
  serve(R"({"code":4,"key_hex":")" + kHex64 + R"("})");
  EXPECT_EQ(client.GetVaultKey("disk", key_out), kPermissionDenied);
  EXPECT_EQ(key_out.key_hex, "prev");

  CofferClient::VaultCredential cred;
  serve(R"({"code":0,"password":"pw","salt_hex":")" + kHex64 + R"(","iter":3})");
  EXPECT_EQ(client.GetVaultCredential("disk", cred), kOk);
  EXPECT_EQ(cred.password, "pw");
  EXPECT_EQ(cred.iter, 3);
  cred = {"prev", "prev", 5};
  // An empty password counts as incomplete even though the field is present and the rest is valid.
  serve(R"({"code":0,"password":"","salt_hex":")" + kHex64 + R"(","iter":3})");
  EXPECT_EQ(client.GetVaultCredential("disk", cred), kRecvFailed);
  EXPECT_EQ(client.LastError(), "incomplete vault credential response");
  EXPECT_EQ(cred.password, "");
  EXPECT_EQ(cred.salt_hex, "");
  EXPECT_EQ(cred.iter, 0);

  std::string key = "prev";
  serve(R"({"code":0,"key_hex":")" + kHex64 + R"("})");
  EXPECT_EQ(client.DeriveKey("disk", key), kOk);
  EXPECT_EQ(key, kHex64);
  // The extra "b" makes 65 digits, so the length must match exactly and a longer key is not cut
  // down. The key from the successful call before is cleared.
  serve(R"({"code":0,"key_hex":")" + kHex64 + R"(b"})");
  EXPECT_EQ(client.DeriveKey("disk", key), kRecvFailed);
  EXPECT_EQ(client.LastError(), "invalid derived key response");
  EXPECT_EQ(key, "");

  EXPECT_EQ(Served(served).size(), served);
}

}  // namespace
}  // namespace coffer
