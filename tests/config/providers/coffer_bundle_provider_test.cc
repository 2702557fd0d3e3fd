// CofferBundleProvider against the scripted coffer daemon.

#include "config/coffer_bundle_provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_coffer_daemon.h"
#include "tests/support/test_util/log_capture.h"
#include "tests/support/test_util/scoped_env.h"

namespace vopa_core {
namespace {

using coffer::testing::FakeCofferDaemon;
using coffer::testing::ServeOnce;
using testing::LogCapture;
using testing::ScopedEnv;

const std::string kBundle = "/opt/vopa/config/rl/r9x_rl_bundle.enc";

TEST(CofferBundleProvider, DefaultsToTheServiceSocket) {
  EXPECT_STREQ(CofferBundleProvider::kDefaultSocketPath, "/run/coffer.sock");
}

// A provider without a module name can be constructed but not used. It answers with a fixed error
// and never contacts the daemon, although one is listening.
TEST(CofferBundleProvider, WithoutModuleNameAnswersWithoutRequests) {
  ScopedEnv env("EM_APP_NAME", nullptr);
  FakeCofferDaemon daemon;
  LogCapture capture;
  CofferBundleProvider provider(daemon.SocketPath());
  EXPECT_FALSE(provider.IsInitialized());
  std::string error;
  EXPECT_FALSE(provider.GetSecret(kBundle, "walk", error));
  EXPECT_EQ(error, "coffer client not initialized");
  EXPECT_NE(capture.Text().find("[Coffer] EM_APP_NAME=<not set>"), std::string::npos);
  // Success means waiting out the full time here, so the window is kept short.
  EXPECT_FALSE(daemon.WaitForConnections(1, std::chrono::milliseconds(50)));
}

class CofferProviderTest : public ::testing::Test {
 protected:
  CofferProviderTest() : env_("EM_APP_NAME", "vopa_core_r9x"), provider_(daemon_.SocketPath()) {}
  // Members are initialised in the order of declaration. The daemon's socket and the variable must
  // both be in place before the provider is built from them, so provider_ has to stay last.
  FakeCofferDaemon daemon_;
  ScopedEnv env_;
  CofferBundleProvider provider_;
};

TEST_F(CofferProviderTest, FetchesEntriesByKeyAndBundlePath) {
  ASSERT_TRUE(provider_.IsInitialized());
  // The replies are used in the order they are pushed, one connection for each request. They are
  // JSON, so the escaped newline and quotes must arrive decoded.
  daemon_.Push(ServeOnce(R"({"code":0,"value":"kp: 1\n"})"));
  daemon_.Push(ServeOnce(R"({"code":0,"value":"[\"walk\"]"})"));
  daemon_.Push(ServeOnce(R"({"code":0,"value":""})"));
  LogCapture capture;
  // The marker text shows that successful requests leave the caller's error string alone.
  std::string error = "untouched";
  EXPECT_EQ(provider_.GetSecret(kBundle, "walk", error), std::optional<std::string>("kp: 1\n"));
  EXPECT_EQ(provider_.GetSecret(kBundle, "bundle_manifest", error),
            std::optional<std::string>(R"(["walk"])"));
  // An empty value is still a found entry, so the optional must hold an empty string and not be
  // empty itself.
  EXPECT_EQ(provider_.GetSecret(kBundle, "empty", error), std::optional<std::string>(""));
  EXPECT_EQ(error, "untouched");

  // Fatal, because the records are indexed below.
  ASSERT_TRUE(daemon_.WaitForConnections(3));
  const auto records = daemon_.Connections();
  // A connection opens with the Auth frame, and the request follows as its second frame. Whole
  // frames are compared as text, so the order of the JSON fields counts.
  EXPECT_EQ(records[0].frames[0], R"({"method":"Auth","module":"vopa_core_r9x"})");
  EXPECT_EQ(records[0].frames[1], R"({"file_path":")" + kBundle +
                                      R"(","method":"GetSecret","module":"vopa_core_r9x","name":"walk"})");
  EXPECT_EQ(records[1].frames[1],
            R"({"file_path":")" + kBundle +
                R"(","method":"GetSecret","module":"vopa_core_r9x","name":"bundle_manifest"})");
  const std::string log = capture.Text();
  // The size of an entry may be logged, but its text may not.
  EXPECT_NE(log.find("[Coffer]   value_size=0 bytes"), std::string::npos);
  EXPECT_EQ(log.find("kp: 1"), std::string::npos) << "entry texts are never logged";
}

TEST_F(CofferProviderTest, ReportsServiceAndClientFailures) {
  // The reply's own msg differs from the expected error text: code 3 is reported as "Secret not
  // found".
  daemon_.Push(ServeOnce(R"({"code":3,"msg":"no walk"})"));
  std::string error;
  {
    LogCapture capture;
    EXPECT_FALSE(provider_.GetSecret(kBundle, "walk", error));
    // The failure block is exactly these lines; the service's own "msg" is not logged.
    const std::vector<std::string> expected = {
        "[error] [Coffer] \xE2\x9D\x8C GetSecret FAILED",
        "[error] [Coffer]   rc=3",
        "[error] [Coffer]   err=Secret not found",
        "[error] [Coffer]   key=walk",
        "[error] [Coffer]   bundle_path=" + kBundle,
        "[error] [Coffer]   (Possible causes: 1) key not in bundle 2) bundle file missing "
        "3) decryption failed on server)",
    };
    // Only error-level lines are collected, so messages of other levels can be added without
    // breaking the exact comparison.
    std::vector<std::string> errors;
    for (const testing::LoggedLine& line : capture.Lines()) {
      if (line.level == spdlog::level::err) errors.push_back(line.Formatted());
    }
    EXPECT_EQ(errors, expected);
  }
  EXPECT_EQ(error, "GetSecret failed: key=walk, bundle_path=" + kBundle + ", rc=3, err=Secret not found");

  // No reply is pushed for this request, so the rc=5 does not come from the script. The string
  // still holds the previous failure, and the exact match shows that it is replaced and not
  // extended.
  EXPECT_FALSE(provider_.GetSecret("rl/r9x_rl_bundle.enc", "walk", error));
  EXPECT_EQ(error, "GetSecret failed: key=walk, bundle_path=rl/r9x_rl_bundle.enc, rc=5, err=Invalid request");
}

TEST_F(CofferProviderTest, ReportsMissingServiceWithNegativeCode) {
  daemon_.Stop();
  // The daemon's directory is used, but no socket has this name, so the connection itself has to
  // fail.
  const std::string socket = daemon_.Directory() + "/absent.sock";
  CofferBundleProvider provider(socket);
  // Being initialised says nothing about the service: the provider reports ready although nothing
  // listens at the path.
  ASSERT_TRUE(provider.IsInitialized());
  std::string error;
  EXPECT_FALSE(provider.GetSecret(kBundle, "walk", error));  // waits out the 2 s connect window
  const std::string head = "GetSecret failed: key=walk, bundle_path=" + kBundle +
                           ", rc=-2, err=Failed to connect to UDS socket, reason=connect(" + socket +
                           ") failed: ";
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The system's reason comes after it and is left open.
  EXPECT_EQ(error.rfind(head, 0), 0u) << error;
  EXPECT_NE(error.find("service may be down or still starting"), std::string::npos) << error;
}

// The client's own failure codes are broad; the provider passes on the client's last error, which says
// what went wrong, both in its error text and in the log.
TEST(CofferBundleProvider, NamesTheClientsReasonForItsOwnFailures) {
  {
    // One byte above the limit of 64. This block needs no special rights and runs before the root
    // check, so it is covered for other users too.
    ScopedEnv env("EM_APP_NAME", std::string(65, 'm').c_str());
    // Capturing has to start before the provider exists, because its constructor logs the reason.
    LogCapture capture;
    CofferBundleProvider provider("/tmp/unused.sock");
    EXPECT_FALSE(provider.IsInitialized());
    EXPECT_NE(capture.Text().find("[Coffer]    reason=module name too long: 65 bytes (max 64)"),
              std::string::npos)
        << capture.Text();
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen under another uid";
  ScopedEnv app("EM_APP_NAME", "vopa_core_r9x");
  // The variable must be unset, since the expected message quotes that state.
  ScopedEnv service("VOPA_COFFER_SERVICE_UID", nullptr);
  FakeCofferDaemon::Options options;
  options.listen_as_other_user = true;
  // This uid returns in the refusal text, which names the account that really listens.
  options.listen_euid = 65534;
  FakeCofferDaemon foreign(options);
  CofferBundleProvider provider(foreign.SocketPath());
  LogCapture capture;
  std::string error;
  EXPECT_FALSE(provider.GetSecret(kBundle, "walk", error));
  const std::string reason = "connect(" + foreign.SocketPath() +
                             ") refused: service runs as uid 65534, expected uid 0 or 0 "
                             "(VOPA_COFFER_SERVICE_UID not set)";
  EXPECT_EQ(error, "GetSecret failed: key=walk, bundle_path=" + kBundle +
                       ", rc=-2, err=Failed to connect to UDS socket, reason=" + reason);
  // The reason is expected in the log as well as in the error string.
  EXPECT_NE(capture.Text().find("[Coffer]   reason=" + reason), std::string::npos) << capture.Text();
}

}  // namespace
}  // namespace vopa_core
