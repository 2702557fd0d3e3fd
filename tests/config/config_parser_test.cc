/*
 * Exercises configuration loading, from choosing between bundle and disk to wiping the buffer that
 * held the plaintext. The loader keeps its bundle path and provider in static state, so the
 * fixture sets the path before a test and clears both afterwards. A test usually installs a
 * scripted provider, loads a path against a base directory, and then compares the parsed document,
 * the recorded requests and the log lines. Path resolution and the buffer class are checked
 * without the fixture, since they need no provider.
 */
#include "config/config_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/secure_buffer.h"
#include "tests/support/test_util/log_capture.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempDir;

// Records every request and answers from a script; keys without a script get `fallback_text`.
class RecordingProvider : public RlBundleProvider {
 public:
  // The arguments are copied, so a test can compare them after the load has returned and its own
  // strings are gone.
  struct Call {
    std::string bundle_path;
    std::string key;
  };

  std::optional<std::string> GetSecret(const std::string& bundle_path, const std::string& key,
                                       std::string& error) override {
    // Recording comes before the lookup, so a request that ends in failure still counts in the
    // totals the tests check.
    calls.push_back({bundle_path, key});
    const auto it = script.find(key);
    if (it != script.end()) {
      // The error text is written only on failure, for example "no entry walk" for the key walk.
      // An empty string is not a failure: it is returned as a found entry without text.
      if (!it->second) error = "no entry " + key;
      return it->second;
    }
    return fallback_text;
  }

  // A key has three states here: absent gives the fallback text, nullopt makes the request fail,
  // and a string is returned as the entry.
  std::map<std::string, std::optional<std::string>> script;
  // The value of src names the source. Files written to disk say disk or up instead, so reading
  // this one key tells which side answered a load.
  std::optional<std::string> fallback_text = std::string("src: bundle\n");
  std::vector<Call> calls;
};

constexpr char kBundlePath[] = "/opt/bundle/r9x_rl_bundle.enc";

class ConfigLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigParser::SetBundlePath(kBundlePath); }
  // Without this reset the provider and path of one test would still be in force for the next test
  // in the same process.
  void TearDown() override {
    ConfigParser::SetBundleProvider(nullptr);
    ConfigParser::SetBundlePath("");
  }

  // The returned pointer refers to the installed object, so a test may change the script or read
  // the calls at any later point. Calling this again puts a new provider with an empty call list
  // in place, which the loops below use to count requests per case.
  std::shared_ptr<RecordingProvider> Install() {
    auto provider = std::make_shared<RecordingProvider>();
    ConfigParser::SetBundleProvider(provider);
    return provider;
  }

  // Message of the runtime error `fn` throws, or "" when it does not throw one.
  template <typename Fn>
  static std::string ErrorOf(Fn&& fn) {
    // Types derived from std::runtime_error are caught as well, and yaml-cpp's exceptions are
    // among them, so a parse error would also come back as text. Tests that care about the
    // parser's type use EXPECT_THROW instead. An exception of another kind escapes and fails the
    // test.
    try {
      fn();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(ConfigLoaderTest, BundleKeysDerivedFromFileNames) {
  struct Case {
    std::string path;
    std::string key;  // empty: no key, the load must fail
    std::string why;  // the rejecting warning after "DeriveKey('<path>'): ", for an empty key
  };
  // The length check comes before the suffix check. ".yaml" and "x.enc" have five characters and
  // are too short, while "a.yaml" with six yields the key a. "walk.enc" is long enough, so it gets
  // as far as the suffix message.
  const std::string kShort = "basename too short, returning empty";
  const std::string kSuffix = "no .yaml suffix, returning empty";
  const std::vector<Case> cases = {
      {"rl/walk.yaml", "walk", ""},
      {"/opt/cfg/rl/walk.yaml", "walk", ""},
      {"/opt/cfg/rl/sub/gait_v2.yaml", "gait_v2", ""},
      {"./rl/walk.yaml", "walk", ""},
      {"rl/a.yaml", "a", ""},
      {"rl/_stand_2.yaml", "_stand_2", ""},
      {"rl/.yaml", "", kShort},
      {"rl/Walk.yaml", "", "key 'Walk' starts with invalid char 'W'"},
      {"rl/2walk.yaml", "", "key '2walk' starts with invalid char '2'"},
      {"rl/walk-fast.yaml", "", "key 'walk-fast' contains invalid char '-'"},
      {"rl/walk.yaml.yaml", "", "key 'walk.yaml' contains invalid char '.'"},
      {"rl/walk.yml", "", kSuffix},
      {"rl/walk.YAML", "", kSuffix},
      {"rl/walk.yaml.bak", "", kSuffix},
      {"rl/walk.enc", "", kSuffix},
      {"rl/x.enc", "", kShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto provider = Install();
    LogCapture log;
    EXPECT_EQ(DeriveKey(c.path), c.key);
    if (c.key.empty()) {
      EXPECT_TRUE(log.Has("[Coffer] DeriveKey('" + c.path + "'): " + c.why, spdlog::level::warn));
      // The reason for the rejection stays in the DeriveKey warning; the exception names only the
      // path.
      EXPECT_EQ(ErrorOf([&] { ConfigParser::LoadYamlNode(c.path, "/nonexistent"); }),
                "Cannot derive bundle key from path: " + c.path);
      EXPECT_TRUE(log.Has("[Coffer] LoadYamlNode: Cannot derive bundle key from path: " + c.path,
                          spdlog::level::err));
      // A path without a key must fail before the provider is asked.
      EXPECT_TRUE(provider->calls.empty());
    } else {
      EXPECT_TRUE(log.Has("[Coffer] DeriveKey('" + c.path + "') -> '" + c.key + "'", spdlog::level::debug));
      // The base directory is meant not to exist, so a successful load shows that the bundle path
      // does not depend on the disk.
      const YAML::Node doc = ConfigParser::LoadYamlNode(c.path, "/nonexistent");
      EXPECT_EQ(doc["src"].as<std::string>(), "bundle");
      // Fatal on purpose, because the next lines index the first call.
      ASSERT_EQ(provider->calls.size(), 1u);
      EXPECT_EQ(provider->calls[0].bundle_path, kBundlePath);
      EXPECT_EQ(provider->calls[0].key, c.key);
    }
  }
}

// The scope depends on a whole directory component spelled rl in lower case. "cfg/rl/walk.yaml" is
// inside, while "crawl", "xrl" and "rlx" only contain the letters. A bare "rl" is a file name and
// not a directory, so it is outside too.
TEST_F(ConfigLoaderTest, OnlyRlScopeGoesToTheProvider) {
  struct Case {
    std::string path;
    bool in_scope;
  };
  const std::vector<Case> cases = {
      {"rl/walk.yaml", true},  {"./rl/walk.yaml", true},   {"cfg/rl/walk.yaml", true},
      {"rl", false},           {"crawl/walk.yaml", false}, {"xrl/walk.yaml", false},
      {"RL/walk.yaml", false}, {"walk.yaml", false},       {"rlx/walk.yaml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsRlScope(c.path), c.in_scope);
    TempDir dir;
    // The file exists on disk in the in-scope cases as well, so the answer "bundle" means that the
    // disk copy was passed over and not that it was missing.
    dir.Write(c.path, "src: disk\n");
    auto provider = Install();
    const YAML::Node doc = ConfigParser::LoadYamlNode(c.path, dir.Path());
    EXPECT_EQ(doc["src"].as<std::string>(), c.in_scope ? "bundle" : "disk");
    EXPECT_EQ(provider->calls.size(), c.in_scope ? 1u : 0u);

    // Without a provider every file comes from disk.
    ConfigParser::SetBundleProvider(nullptr);
    EXPECT_EQ(ConfigParser::LoadYamlNode(c.path, dir.Path())["src"].as<std::string>(), "disk");
  }
}

// Readable files lie on disk under each name that is loaded. A silent fallback would therefore
// succeed and show up here as a missing exception.
TEST_F(ConfigLoaderTest, BundleFailuresNeverFallBackToDisk) {
  TempDir dir;
  dir.Write("rl/walk.yaml", "src: disk\n");
  dir.Write("rl/bundle_manifest.yaml", "src: disk\n");
  dir.Write("rl/walk.enc", "src: disk\n");
  auto provider = Install();
  provider->script["walk"] = std::nullopt;

  {
    LogCapture log;
    EXPECT_EQ(ErrorOf([&] { ConfigParser::LoadYamlNode("rl/walk.yaml", dir.Path()); }),
              "Bundle GetSecret failed: no entry walk");
    EXPECT_TRUE(
        log.Has("[Coffer] LoadYamlNode: GetSecret failed for key=walk: no entry walk", spdlog::level::err));
  }
  // The manifest is the bundle's table of contents, never a configuration file.
  EXPECT_THAT(ErrorOf([&] { ConfigParser::LoadYamlNode("rl/bundle_manifest.yaml", dir.Path()); }),
              HasSubstr("Cannot derive bundle key from path: rl/bundle_manifest.yaml"));
  // Two loads were tried but only one request was made: the manifest's name is turned away while
  // the key is derived.
  ASSERT_EQ(provider->calls.size(), 1u);
  EXPECT_EQ(provider->calls[0].key, "walk");

  // The provider succeeds here and the text is at fault, with its bracket left open. The parser's
  // own exception type reaches the caller.
  provider->script["walk"] = std::string("a: [1, 2\n");
  EXPECT_THROW(ConfigParser::LoadYamlNode("rl/walk.yaml", dir.Path()), YAML::ParserException);

  // The key rules belong to the bundle route. With no provider, the manifest's name and the .enc
  // suffix are ordinary file names.
  ConfigParser::SetBundleProvider(nullptr);
  EXPECT_EQ(ConfigParser::LoadYamlNode("rl/bundle_manifest.yaml", dir.Path())["src"].as<std::string>(),
            "disk");
  EXPECT_EQ(ConfigParser::LoadYamlNode("rl/walk.enc", dir.Path())["src"].as<std::string>(), "disk");
}

TEST_F(ConfigLoaderTest, EmptyEntryIsAnEmptyDocument) {
  auto provider = Install();
  // An empty string is a successful answer, unlike nullopt, so the load must not throw.
  provider->script["walk"] = std::string();
  LogCapture log;
  const YAML::Node doc = ConfigParser::LoadYamlNode("rl/walk.yaml", "");
  // Accepts a null node as well as a map without entries.
  EXPECT_EQ(doc.IsMap() ? doc.size() : 0u, 0u);
  EXPECT_TRUE(log.Has("[Coffer] Empty buffer, skip mlock", spdlog::level::debug));
  EXPECT_TRUE(log.Has("[Coffer] LoadYamlNode: YAML::Load succeeded, node has 0 top-level keys",
                      spdlog::level::debug));
  // The message is already there when the load returns, so the buffer does not live on with the
  // returned node.
  EXPECT_TRUE(
      log.Has("[Coffer] LoadYamlNode: SecureBuffer scope exited (plaintext zeroed)", spdlog::level::debug));
}

// The rl component may stand above the configuration directory. In "/home/op/rl/config/robot.yaml"
// it is two levels up, and the parse functions still ask the bundle for robot and action_setting.
TEST_F(ConfigLoaderTest, ConfigDirectoryBelowRlFetchesTablesFromBundle) {
  auto provider = Install();
  provider->script["robot"] = std::string("robot_name: r9x\n");
  provider->script["action_setting"] = std::string("resident_actions:\n  stop: [{}]\n");
  EXPECT_EQ(ConfigParser::ParseRobotConfig("/home/op/rl/config/robot.yaml").robot_name, "r9x");
  EXPECT_EQ(
      ConfigParser::ParseActionSetting("/home/op/rl/config/action_setting.yaml").resident_actions.size(), 1u);
  ASSERT_EQ(provider->calls.size(), 2u);
  EXPECT_EQ(provider->calls[0].key, "robot");
  EXPECT_EQ(provider->calls[1].key, "action_setting");
}

TEST_F(ConfigLoaderTest, WarmupAsksForTheManifest) {
  {
    LogCapture log;
    // Having no provider counts as success, so a disk-only setup can call the warmup too.
    EXPECT_TRUE(ConfigParser::WarmupBundle());
    EXPECT_TRUE(log.Has("[Coffer] No bundle provider, skip warmup", spdlog::level::info));
  }
  auto provider = Install();
  // Two brackets, two quotes and four letters make the 8 bytes reported in the log.
  provider->script["bundle_manifest"] = std::string("[\"walk\"]");
  {
    LogCapture log;
    EXPECT_TRUE(ConfigParser::WarmupBundle());
    EXPECT_TRUE(log.Has("[Coffer] Bundle warmup OK (manifest loaded, size=8 bytes)", spdlog::level::info));
  }
  ASSERT_EQ(provider->calls.size(), 1u);
  EXPECT_EQ(provider->calls[0].bundle_path, kBundlePath);
  EXPECT_EQ(provider->calls[0].key, "bundle_manifest");

  // The result changes with the script, so a later warmup asks again instead of repeating the
  // first success.
  provider->script["bundle_manifest"] = std::nullopt;
  LogCapture log;
  EXPECT_FALSE(ConfigParser::WarmupBundle());
  EXPECT_TRUE(log.Has("[Coffer] Warmup failed: no entry bundle_manifest", spdlog::level::err));
}

TEST_F(ConfigLoaderTest, DiskLoading) {
  TempDir dir;
  const std::string base = dir.Path();
  dir.Write("robot.yaml", "src: disk\n");
  // Seen from a/b, "../cfg/robot.yaml" leads to this file, whose src value differs from that of
  // the robot.yaml at the top.
  dir.Write("a/cfg/robot.yaml", "src: up\n");
  dir.Write("empty.yaml", "");
  dir.Write("bad.yaml", "a: [1, 2\n");
  std::filesystem::create_directories(base + "/a/b");
  std::filesystem::create_directories(base + "/dir.yaml");
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((base + "/fifo.yaml").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string base_dir;
    std::string src;    // expected value of key src; "" for an empty document
    std::string error;  // expected runtime error, if any
  };
  // An absolute path ignores the base directory, as the first case shows with a base that should
  // not exist. An empty path resolves to the base with a slash after it, which is a directory and
  // is refused as such.
  const std::vector<Case> cases = {
      {base + "/robot.yaml", "/nonexistent", "disk", ""},
      {"robot.yaml", base, "disk", ""},
      {"../cfg/robot.yaml", base + "/a/b", "up", ""},
      {"./a/./cfg//robot.yaml", base, "up", ""},
      {"empty.yaml", base, "", ""},
      {"missing.yaml", base, "",
       "Cannot open config file: " + base + "/missing.yaml (No such file or directory)"},
      {"dir.yaml", base, "", "Cannot open config file: " + base + "/dir.yaml (not a regular file)"},
      {"fifo.yaml", base, "", "Cannot open config file: " + base + "/fifo.yaml (not a regular file)"},
      {base + "/a", "/", "", "Cannot open config file: " + base + "/a (not a regular file)"},
      {"", base, "", "Cannot open config file: " + base + "/ (not a regular file)"},
      // read(2) fails with EIO
      {"/proc/self/mem", base, "", "Cannot read config file: /proc/self/mem (Input/output error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.base_dir);
    if (!c.error.empty()) {
      LogCapture log;
      EXPECT_EQ(ErrorOf([&] { ConfigParser::LoadYamlNode(c.path, c.base_dir); }), c.error);
      // The log line carries the same text as the exception, behind a fixed prefix.
      EXPECT_TRUE(log.Has("[Coffer] LoadYamlNode: " + c.error, spdlog::level::err));
      continue;
    }
    const YAML::Node doc = ConfigParser::LoadYamlNode(c.path, c.base_dir);
    if (c.src.empty()) {
      EXPECT_EQ(doc.IsMap() ? doc.size() : 0u, 0u);
    } else {
      EXPECT_EQ(doc["src"].as<std::string>(), c.src);
    }
  }
  // Kept out of the table because the table compares the loader's own messages, while this error
  // comes from the parser.
  EXPECT_THROW(ConfigParser::LoadYamlNode("bad.yaml", base), YAML::ParserException);
}

// Absolute paths come back untouched, even with "/./" inside. Relative ones are joined and then
// normalised as text: "/opt/a/b" with "../cfg/robot.yaml" becomes "/opt/a/cfg/robot.yaml". The
// word null gets no special treatment.
TEST(ResolvePathTest, JoinsAndNormalisesRelativePaths) {
  struct Case {
    std::string base_dir, path, resolved;
  };
  const std::vector<Case> cases = {
      {"/opt/a/b", "../cfg/robot.yaml", "/opt/a/cfg/robot.yaml"},
      {"/opt/a", "/abs/./x.onnx", "/abs/./x.onnx"},
      {"/opt/a", "./models//x.onnx", "/opt/a/models/x.onnx"},
      {"/opt/a/", "x.onnx", "/opt/a/x.onnx"},
      {"/opt/a", "", "/opt/a/"},
      {"/opt/a", "null", "/opt/a/null"},
      {"", "models/x.onnx", "models/x.onnx"},
      {"", "null", "null"},
      {"", "", ""},  // no base directory: an unset path stays empty, never the root
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigParser::ResolvePath(c.base_dir, c.path), c.resolved) << c.base_dir << " + " << c.path;
  }
}

TEST(SecureBufferTest, HoldsTextLockedAndWipesOnExit) {
  const std::string text(100, 's');
  // Declared outside the block below so that it outlives the buffer and sees what the destructor
  // logs.
  LogCapture log;
  {
    SecureBuffer buffer(text);
    EXPECT_EQ(buffer.Text(), text);
    // The memory-lock limit may refuse the lock; that only warns and the text stays usable.
    EXPECT_TRUE(buffer.Locked()
                    ? log.HasContaining("[Coffer] mlock OK: locked 100 bytes at ", spdlog::level::debug)
                    : log.HasContaining("[Coffer] mlock failed for 100 bytes (errno=", spdlog::level::warn));
  }
  EXPECT_TRUE(log.HasContaining("[Coffer] SecureZero: wiping 100 bytes at ", spdlog::level::debug));

  // The braces matter: with parentheses this line would declare a function instead of creating a
  // buffer.
  SecureBuffer empty{std::string()};
  EXPECT_FALSE(empty.Locked());
  EXPECT_TRUE(log.Has("[Coffer] Empty buffer, skip mlock", spdlog::level::debug));
}

TEST(SecureBufferTest, WipeStringClearsEveryByteInPlace) {
  for (const std::size_t length : {5u, 40u}) {  // inside the string object and on the heap
    std::string text(length, 'k');
    // Address and capacity are taken before the wipe, because the check is about the old storage
    // and not about whatever the string holds afterwards.
    const char* bytes = text.data();
    const std::size_t capacity = text.capacity();
    SecureBuffer::WipeString(text);
    EXPECT_TRUE(text.empty());
    // If the string had moved to other storage, the loop below would read memory that is no longer
    // its own, so the test must stop here. The loop runs to the capacity, since bytes beyond the
    // length count too.
    ASSERT_EQ(text.data(), bytes);
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(bytes[i], '\0') << i;
  }
}

}  // namespace
}  // namespace vopa_core
