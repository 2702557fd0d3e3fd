// PlaintextBundleProvider against real directories.

#include "config/plaintext_bundle_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

using testing::TempDir;
using testing::WriteFile;

// The stems of a manifest in its order (the provider writes them without escaping).
std::vector<std::string> Stems(const std::string& manifest) {
  // Keeps the order of the manifest, which the directory-order test needs. In ["a","b"] p starts
  // at 1, the closing quote is at 3, and close + 2 steps over the quote and the comma to 5; after
  // "b" p is 9, the size of the text, and the loop ends. A stem that itself holds a quote would be
  // split wrongly.
  std::vector<std::string> stems;
  std::size_t p = 1;
  while (p + 1 < manifest.size()) {
    const std::size_t close = manifest.find('"', p + 1);
    stems.push_back(manifest.substr(p + 1, close - p - 1));
    p = close + 2;
  }
  return stems;
}

// Names in the order the directory lists them.
std::vector<std::string> ListedYamlStems(const std::string& dir) {
  // The order of a directory_iterator is unspecified, so the expected list is read from the same
  // directory instead of being written out in the test.
  std::vector<std::string> stems;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename();
    // The comparison is case-sensitive, and a file named just ".yaml" counts as having no
    // extension. For "a.b.yaml" only the last suffix is removed, giving "a.b".
    if (name.extension() == ".yaml") stems.push_back(name.stem().string());
  }
  return stems;
}

// The provider works on the directory part of the bundle path, so tests put YAML files next to a
// bundle name that does not exist.
class PlaintextProviderTest : public ::testing::Test {
 protected:
  PlaintextProviderTest() : bundle_(dir_ / "r9x_rl_bundle.enc") {}
  TempDir dir_;
  std::string bundle_;  // never created: only its directory matters
  PlaintextBundleProvider provider_;
};

TEST_F(PlaintextProviderTest, ServesFilesOfTheBundleDirectory) {
  WriteFile(dir_ / "walk.yaml", "kp: 1\n");
  WriteFile(dir_ / "empty.yaml", "");
  std::string error = "untouched";
  EXPECT_EQ(provider_.GetSecret(bundle_, "walk", error), std::optional<std::string>("kp: 1\n"));
  EXPECT_EQ(provider_.GetSecret(bundle_, "empty", error), std::optional<std::string>(""));
  EXPECT_EQ(error, "untouched");
  EXPECT_FALSE(provider_.GetSecret(bundle_, "run", error));
  EXPECT_EQ(error, "YAML file not found: " + (dir_ / "run.yaml"));
}

TEST_F(PlaintextProviderTest, ManifestListsYamlStemsInDirectoryOrder) {
  // Seven files give four stems: notes.txt, .yaml and Walk.YAML drop out. The file
  // bundle_manifest.yaml is listed like the others, and its content is not returned in place of
  // the generated list.
  for (const char* name : {"walk.yaml", "stand_up.yaml", "notes.txt", "a.b.yaml", ".yaml", "Walk.YAML",
                           "bundle_manifest.yaml"}) {
    WriteFile(dir_ / name, "x: 1\n");
  }
  std::string error;
  const auto manifest = provider_.GetSecret(bundle_, "bundle_manifest", error);
  ASSERT_TRUE(manifest) << error;
  EXPECT_EQ(manifest->front(), '[');
  EXPECT_EQ(manifest->back(), ']');
  const std::vector<std::string> expected = ListedYamlStems(dir_.Path());
  EXPECT_EQ(Stems(*manifest), expected);
  EXPECT_EQ(expected.size(), 4u);  // walk, stand_up, a.b, bundle_manifest
}

TEST_F(PlaintextProviderTest, ManifestWritesStemsUnescaped) {
  WriteFile(dir_ / "q\"uo\\te.yaml", "x: 1\n");
  std::string error;
  // Compared as raw text because Stems would stop at the quote inside the name.
  EXPECT_EQ(provider_.GetSecret(bundle_, "bundle_manifest", error),
            std::optional<std::string>("[\"q\"uo\\te\"]"));
}

TEST_F(PlaintextProviderTest, ManifestOfEmptyOrMissingDirectory) {
  std::string error;
  // An empty directory is a valid bundle with no entries and gives "[]", whereas a directory that
  // does not exist is an error.
  EXPECT_EQ(provider_.GetSecret(bundle_, "bundle_manifest", error), std::optional<std::string>("[]"));
  const std::string gone = dir_ / "gone";
  EXPECT_FALSE(provider_.GetSecret(gone + "/b.enc", "bundle_manifest", error));
  EXPECT_EQ(error, "Bundle directory not found: " + gone);
}

TEST_F(PlaintextProviderTest, ServesOnlyRegularFiles) {
  // The name matches and the path exists, so the error must differ from the one for a file that is
  // not found.
  std::filesystem::create_directory(dir_ / "walk.yaml");
  std::string error;
  EXPECT_FALSE(provider_.GetSecret(bundle_, "walk", error));
  EXPECT_EQ(error, "Not a regular file: " + (dir_ / "walk.yaml"));
}

TEST_F(PlaintextProviderTest, RefusesKeysThatLeaveTheDirectory) {
  std::filesystem::create_directory(dir_ / "sub");
  WriteFile(dir_ / "sub/inner.yaml", "x: 1\n");
  // This file exists just above the bundle directory, so "../outside" would resolve to readable
  // content if the key were not refused first.
  WriteFile(dir_ / "outside.yaml", "x: 1\n");
  const std::string inner_bundle = dir_ / "sub/b.enc";
  // ".." is refused anywhere in a key, which also rules out "a..b" although it names no parent
  // directory. The explicit length 6 keeps the NUL and the x after it in the key.
  for (const std::string& key : {std::string("../outside"), std::string("sub/inner"), std::string(".."),
                                 std::string("a..b"), std::string("walk\0x", 6), std::string()}) {
    SCOPED_TRACE(key);
    std::string error;
    EXPECT_FALSE(provider_.GetSecret(inner_bundle, key, error));
    EXPECT_EQ(error, "Invalid bundle key (must not be empty or contain '/', '..' or NUL): " + key);
  }
}

TEST_F(PlaintextProviderTest, FilesystemErrorsComeBackAsErrors) {
  // A regular file where the bundle directory should be.
  WriteFile(dir_ / "plain", "not a directory");
  const std::string bundle = dir_ / "plain/b.enc";
  std::string error;
  // Filesystem failures have to come back through error; an exception leaving GetSecret would fail
  // here.
  EXPECT_NO_THROW({ EXPECT_FALSE(provider_.GetSecret(bundle, "bundle_manifest", error)); });
  // rfind with position 0 tests for a prefix, which leaves room for further text after the path.
  EXPECT_EQ(error.rfind("Cannot list bundle directory: " + (dir_ / "plain"), 0), 0u) << error;
  EXPECT_NO_THROW({ EXPECT_FALSE(provider_.GetSecret(bundle, "walk", error)); });
  EXPECT_EQ(error, "YAML file not found: " + (dir_ / "plain/walk.yaml"));

  // A name too long for the file system.
  const std::string long_key(5000, 'k');
  // 5000 characters exceed the usual 255-byte limit on a file name. Just a non-empty error is
  // required, so its wording is left open.
  EXPECT_NO_THROW({ EXPECT_FALSE(provider_.GetSecret(bundle_, long_key, error)); });
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace vopa_core
