// CofferBundleProvider against the scripted coffer daemon.

#include "config/coffer_bundle_provider.h"

#include <gtest/gtest.h>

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

// With EM_APP_NAME unset the provider stays uninitialized, and GetSecret must fail locally with a
// fixed error text even though a daemon is listening on the given path.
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
  // The 50 ms wait for a first connection has to time out; a success here would mean that the
  // provider had opened the socket after all.
  EXPECT_FALSE(daemon.WaitForConnections(1, std::chrono::milliseconds(50)));
}

// Gives the tests a scripted daemon and a provider initialized under the module name
// vopa_core_r9x, the name that must then show up in the request frames.
class CofferProviderTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so daemon_ can already supply its socket path and env_
  // has set the module name when provider_ is constructed. Keep provider_ last.
  CofferProviderTest() : env_("EM_APP_NAME", "vopa_core_r9x"), provider_(daemon_.SocketPath()) {}
  FakeCofferDaemon daemon_;
  ScopedEnv env_;
  CofferBundleProvider provider_;
};

TEST_F(CofferProviderTest, FetchesEntriesByKeyAndBundlePath) {
  ASSERT_TRUE(provider_.IsInitialized());
  // One reply is queued per GetSecret call and they are used in order, so the calls below must
  // keep the order walk, bundle_manifest, empty.
  daemon_.Push(ServeOnce(R"({"code":0,"value":"kp: 1\n"})"));
  daemon_.Push(ServeOnce(R"({"code":0,"value":"[\"walk\"]"})"));
  daemon_.Push(ServeOnce(R"({"code":0,"value":""})"));
  LogCapture capture;
  std::string error = "untouched";
  EXPECT_EQ(provider_.GetSecret(kBundle, "walk", error), std::optional<std::string>("kp: 1\n"));
  EXPECT_EQ(provider_.GetSecret(kBundle, "bundle_manifest", error),
            std::optional<std::string>(R"(["walk"])"));
  // Code 0 with an empty value is a found entry: the result holds an empty string and is not
  // nullopt.
  EXPECT_EQ(provider_.GetSecret(kBundle, "empty", error), std::optional<std::string>(""));
  EXPECT_EQ(error, "untouched");

  ASSERT_TRUE(daemon_.WaitForConnections(3));
  const auto records = daemon_.Connections();
  // The three fetches make three connections, and on a connection the Auth frame comes before the
  // GetSecret frame.
  EXPECT_EQ(records[0].frames[0], R"({"method":"Auth","module":"vopa_core_r9x"})");
  // Frames are compared as exact text, so the order of the fields and the lack of spaces are part
  // of what is pinned here.
  EXPECT_EQ(records[0].frames[1], R"({"file_path":")" + kBundle +
                                      R"(","method":"GetSecret","module":"vopa_core_r9x","name":"walk"})");
  EXPECT_EQ(records[1].frames[1],
            R"({"file_path":")" + kBundle +
                R"(","method":"GetSecret","module":"vopa_core_r9x","name":"bundle_manifest"})");
  const std::string log = capture.Text();
  EXPECT_NE(log.find("[Coffer]   value_size=0 bytes"), std::string::npos);
  EXPECT_EQ(log.find("kp: 1"), std::string::npos) << "entry texts are never logged";
}

TEST_F(CofferProviderTest, ReportsServiceAndClientFailures) {
  // The reply carries code 3 and its own message, yet the error must read "Secret not found": the
  // text follows from the code and not from msg.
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
    std::vector<std::string> errors;
    for (const testing::LoggedLine& line : capture.Lines()) {
      if (line.level == spdlog::level::err) errors.push_back(line.Formatted());
    }
    // Comparing the whole vector pins the order of the lines too, and an extra error line fails
    // the test.
    EXPECT_EQ(errors, expected);
  }
  EXPECT_EQ(error, "GetSecret failed: key=walk, bundle_path=" + kBundle + ", rc=3, err=Secret not found");

  // No reply is queued for this call. A relative bundle path must come back as rc=5, whatever the
  // key.
  EXPECT_FALSE(provider_.GetSecret("rl/r9x_rl_bundle.enc", "walk", error));
  EXPECT_EQ(error, "GetSecret failed: key=walk, bundle_path=rl/r9x_rl_bundle.enc, rc=5, err=Invalid request");
}

TEST_F(CofferProviderTest, ReportsMissingServiceWithNegativeCode) {
  daemon_.Stop();
  CofferBundleProvider provider(daemon_.Directory() + "/absent.sock");
  // A provider counts as initialized without a reachable service; the absent socket shows up in
  // GetSecret, as a negative rc.
  ASSERT_TRUE(provider.IsInitialized());
  std::string error;
  EXPECT_FALSE(provider.GetSecret(kBundle, "walk", error));  // waits out the 2 s connect window
  EXPECT_EQ(error, "GetSecret failed: key=walk, bundle_path=" + kBundle +
                       ", rc=-2, err=Failed to connect to UDS socket");
}

}  // namespace
}  // namespace vopa_core
