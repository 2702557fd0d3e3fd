// LocalEncryptedBundleProvider against bundle files encrypted in the test with OpenSSL.

#include "config/local_encrypted_bundle_provider.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_util/log_capture.h"
#include "tests/support/test_util/scoped_env.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteSecretFile;

using Entries = std::map<std::string, std::string>;

// Returns 32 raw bytes, the key size of AES-256. Key files hold the same key as 64 hex digits, so
// callers pass it through Hex first. A failed generator throws, as the string would otherwise go
// out still filled with zeros.
std::string RandomKey() {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&key[0]), 32) != 1) throw std::runtime_error("RAND_bytes");
  return key;
}

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned so that values from 0x80 up do not turn negative and index
  // before the table. The byte 0xAF gives 10 and 15, thus "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// IV (12) || tag (16) || AES-256-GCM ciphertext, as the bundle tool writes it.
std::string Encrypt(const std::string& key, const std::string& plaintext) {
  // A new IV for each call, because GCM must not see the same IV twice under one key and the tests
  // encrypt many texts with key_. Encrypting the same text twice therefore gives different files.
  unsigned char iv[12];
  RAND_bytes(iv, sizeof(iv));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // Initialisation takes two steps: the cipher comes first, then the IV length, and only then the
  // key and the IV, whose length must be known by that time.
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
  // The spare 16 bytes leave room for one more cipher block. The resize below cuts the string back
  // to the bytes really written, which for GCM equals the plaintext length.
  std::string ct(plaintext.size() + 16, '\0');
  int len = 0;
  int total = 0;
  static const unsigned char kNothing = 0;
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&ct[0]), &len,
                    plaintext.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  total = len;
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&ct[0]) + total, &len);
  total += len;
  ct.resize(static_cast<std::size_t>(total));
  unsigned char tag[16];
  // The tag covers the whole text, so it can be fetched only after the final step.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
  // Bytes 0 to 11 are the IV, 12 to 27 the tag, and the ciphertext starts at 28. The tests below
  // use these offsets to damage or split a file.
  return std::string(reinterpret_cast<char*>(iv), 12) + std::string(reinterpret_cast<char*>(tag), 16) + ct;
}

// Returns a set because the order of the keys is not fixed. Backslashes are taken literally, so
// the function suits only keys without a quote in them.
std::set<std::string> ManifestKeys(const std::string& manifest) {
  std::set<std::string> keys;
  EXPECT_TRUE(manifest.size() >= 2 && manifest.front() == '[' && manifest.back() == ']') << manifest;
  std::size_t p = 1;
  // In ["a","b"] the position goes from the quote at 1 past the closing quote at 3 to the comma at
  // 4, then from 5 past 7 to the bracket at 8, where the loop ends.
  while (p + 1 < manifest.size()) {
    EXPECT_EQ(manifest[p], '"') << manifest;
    const std::size_t close = manifest.find('"', p + 1);
    keys.insert(manifest.substr(p + 1, close - p - 1));
    p = close + 1;
    if (p + 1 < manifest.size()) {
      EXPECT_EQ(manifest[p], ',') << manifest;
      ++p;
    }
  }
  return keys;
}

class LocalEncryptedProviderTest : public ::testing::Test {
 protected:
  // The newline after the digits is deliberate and allowed, as white space behind the key is
  // ignored.
  LocalEncryptedProviderTest() : key_(RandomKey()), key_file_(dir_ / "bundle.key") {
    WriteSecretFile(key_file_, Hex(key_) + "\n");
  }

  // Encrypts under key_, the key stored in key_file_, so a provider built on that file can open
  // the result. Writing the same name again replaces the bundle.
  std::string WriteBundle(const std::string& name, const std::string& plaintext) {
    const std::string path = dir_ / name;
    WriteFile(path, Encrypt(key_, plaintext));
    return path;
  }

  // Must be declared before key_file_, whose path is built from it in the constructor.
  TempDir dir_;
  std::string key_;
  std::string key_file_;
};

// In this raw string \n is a backslash and a letter, as in JSON text. The provider turns it into a
// newline, so the walk entry has two lines.
const char* kWalkBundle = R"({"walk":"kp: 1\nkd: 2\n","stand_up":"phase: 3"})";

TEST_F(LocalEncryptedProviderTest, ServesEntriesAndManifest) {
  const std::string bundle = WriteBundle("r9x_rl_bundle.enc", kWalkBundle);
  LocalEncryptedBundleProvider provider(key_file_);
  std::string error = "untouched";
  const auto manifest = provider.GetSecret(bundle, "bundle_manifest", error);
  ASSERT_TRUE(manifest) << error;
  // The bundle has no entry called bundle_manifest, so the answer is put together from the names
  // of its entries.
  EXPECT_EQ(ManifestKeys(*manifest), (std::set<std::string>{"walk", "stand_up"}));
  const auto walk = provider.GetSecret(bundle, "walk", error);
  ASSERT_TRUE(walk);
  EXPECT_EQ(*walk, "kp: 1\nkd: 2\n");
  // Neither of the two successful requests may write to the error string.
  EXPECT_EQ(error, "untouched");
  EXPECT_FALSE(provider.GetSecret(bundle, "run", error));
  EXPECT_EQ(error, "Key not found in bundle: run");
}

TEST_F(LocalEncryptedProviderTest, TakesKeyFileFromEnvironment) {
  const std::string bundle = WriteBundle("b.enc", kWalkBundle);
  std::string error;
  {
    ScopedEnv env(LocalEncryptedBundleProvider::kKeyFileEnv, nullptr);
    // Construction succeeds without a configured key; the missing setting is reported by the first
    // request.
    LocalEncryptedBundleProvider provider;
    EXPECT_FALSE(provider.GetSecret(bundle, "walk", error));
    EXPECT_EQ(error,
              "Bundle key not configured: set VOPA_BUNDLE_KEY_FILE to a file holding the 64-hex-digit key");
  }
  ScopedEnv env(LocalEncryptedBundleProvider::kKeyFileEnv, key_file_.c_str());
  LocalEncryptedBundleProvider provider;
  EXPECT_TRUE(provider.GetSecret(bundle, "walk", error)) << error;
}

TEST_F(LocalEncryptedProviderTest, KeyFileForms) {
  const std::string bundle = WriteBundle("b.enc", kWalkBundle);
  const std::string hex = Hex(key_);
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct KeyCase {
    const char* label;
    std::string content;
    bool ok;
  };
  // The rule is exactly 64 hex digits in either case, with nothing in front and only white space
  // behind. A comment on the next line is therefore refused, although the key before it is
  // complete.
  const std::vector<KeyCase> cases = {
      {"bare", hex, true},
      {"trailing white space", hex + " \t\r\n\n", true},
      {"upper case", upper, true},
      {"63 digits", hex.substr(0, 63), false},
      {"65 digits", hex + "0", false},
      {"leading blank", " " + hex, false},
      {"not hex", "g" + hex.substr(1), false},
      {"empty", "", false},
      {"text after key", hex + "\n#comment", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = dir_ / "case.key";
    WriteSecretFile(file, c.content);
    // The file name is the same in each case, so a new provider is built that has to read the new
    // content.
    LocalEncryptedBundleProvider provider(file);
    std::string error;
    EXPECT_EQ(provider.GetSecret(bundle, "walk", error).has_value(), c.ok) << error;
    if (!c.ok) {
      EXPECT_EQ(error, "Bundle key file is malformed (expected 64 hex digits): " + file);
    }
  }
  // A missing file gets its own message with the system's reason, unlike a file that can be read
  // but is malformed.
  LocalEncryptedBundleProvider missing(dir_ / "absent.key");
  std::string error;
  EXPECT_FALSE(missing.GetSecret(bundle, "walk", error));
  EXPECT_EQ(error, "Cannot read bundle key file: " + (dir_ / "absent.key") + " (No such file or directory)");
}

// The key file is a secret: it is used only as a regular file of its owner, and nothing at its path can
// make the start-up block (a FIFO without a writer would, with a blocking open).
TEST_F(LocalEncryptedProviderTest, KeyFileMustBeAPrivateRegularFile) {
  const std::string bundle = WriteBundle("b.enc", kWalkBundle);
  const std::string hex = Hex(key_);
  const std::string fifo = dir_ / "fifo.key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link leads to a valid key file, so a refusal can only be due to the link itself.
  const std::string link = dir_ / "link.key";
  ASSERT_EQ(::symlink(key_file_.c_str(), link.c_str()), 0);
  const std::string directory = dir_ / "dir.key";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);

  struct Case {
    std::string path;
    std::string error;  // "" when the key is used
  };
  const std::string kShared = "Bundle key file must not be accessible by group or others: ";
  const std::string kNotRegular = "Bundle key file is not a regular file: ";
  std::vector<Case> cases = {
      {fifo, kNotRegular + fifo},
      {directory, kNotRegular + directory},
      {link, "Cannot read bundle key file: " + link + " (is a symbolic link)"},
  };
  // The modes are octal. The first three give group and others nothing; the rest open a single
  // read or write bit, and 0644 opens reading to both.
  for (const mode_t mode : {0400, 0600, 0700, 0640, 0620, 0604, 0602, 0644}) {
    // to_string prints the mode in decimal, so 0600 becomes mode384.key. The name only has to be
    // different for each mode.
    const std::string file = dir_ / ("mode" + std::to_string(mode) + ".key");
    WriteFile(file, hex);
    // Set explicitly, because the mode a file gets on creation depends on the umask.
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    // 066 selects the read and write bits of group and others. 0640 leaves 040 and is refused,
    // while 0700 leaves 0 and is accepted.
    cases.push_back({file, (mode & 066) == 0 ? "" : kShared + file});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LocalEncryptedBundleProvider provider(c.path);
    std::string error;
    const auto walk = provider.GetSecret(bundle, "walk", error);
    EXPECT_EQ(walk.has_value(), c.error.empty()) << error;
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
  }
}

// As ssh demands of a private key: the key file and every directory above it belong to root or this
// process's user, and no other account can write to those directories (a sticky one aside), so nobody
// else can put a key in place or swap one. A symbolic link among the parents is resolved and the real
// directories are checked. Root plays the other account with chown to an unused uid.
TEST_F(LocalEncryptedProviderTest, KeyFileAndEveryDirectoryAboveItBelongToTrustedAccounts) {
  // Only root may hand files to another uid, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  constexpr uid_t kOther = 4242;
  const std::string bundle = WriteBundle("b.enc", kWalkBundle);
  const std::string hex = Hex(key_) + "\n";
  // The mode is set by chmod after mkdir, since the umask would otherwise strip bits such as the
  // group write bit of 0770. The lambda returns a path, so it uses EXPECT: the ASSERT macros work
  // only in functions that return void.
  auto make_dir = [&](const std::string& rel, mode_t mode, uid_t owner = 0) {
    const std::string path = dir_ / rel;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    return path;
  };
  // Writes the same valid key each time, so a case differs from the others only in who owns the
  // file and in the directories above it.
  auto put_key = [&](const std::string& dir, uid_t owner = 0) {
    const std::string path = dir + "/bundle.key";
    WriteSecretFile(path, hex);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    return path;
  };
  const std::string own = make_dir("own", 0700);
  const std::string open = make_dir("open", 0777);
  const std::string group = make_dir("group", 0770);
  const std::string sticky = make_dir("sticky", 01777);
  const std::string foreign = make_dir("foreign", 0755, kOther);
  // The directory itself meets the rules and only its parent belongs to the other account. The
  // check must therefore climb further than one level.
  const std::string inner = make_dir("foreign/inner", 0700);
  const std::string keys = make_dir("keys", 0700);
  put_key(own);
  put_key(open);
  // The links give three routes: via leads to own, via_open leads to open, and jump lies inside
  // open but leads to own. Only the directories behind a link count, so the first and the last are
  // accepted.
  ASSERT_EQ(::symlink(own.c_str(), (dir_ / "via").c_str()), 0);
  ASSERT_EQ(::symlink(open.c_str(), (dir_ / "via_open").c_str()), 0);
  ASSERT_EQ(::symlink(own.c_str(), (open + "/jump").c_str()), 0);

  // The message names the key path as the caller gave it, while the reason names the resolved
  // directory.
  auto refused = [](const std::string& key, const std::string& why) {
    return "Bundle key file refused: " + key + " (" + why + ")";
  };
  struct Case {
    std::string key;
    std::string error;  // "" when the key is used
  };
  // Some entries create their key while the table is built, through put_key. The keys in own and
  // open were written earlier because the links reach them too. For an accepted case the
  // directories above dir_ must pass the check as well.
  const std::vector<Case> cases = {
      {own + "/bundle.key", ""},
      {put_key(keys, kOther), refused(keys + "/bundle.key", "owned by uid 4242, not by root")},
      {open + "/bundle.key",
       refused(open + "/bundle.key", "directory " + open + " is writable by group or others")},
      {put_key(group),
       refused(group + "/bundle.key", "directory " + group + " is writable by group or others")},
      {put_key(sticky), ""},
      {put_key(inner),
       refused(inner + "/bundle.key", "directory " + foreign + " is owned by uid 4242, not by root")},
      // Links among the parents are resolved: the real directories decide.
      {dir_ / "via/bundle.key", ""},
      {dir_ / "via_open/bundle.key",
       refused(dir_ / "via_open/bundle.key", "directory " + open + " is writable by group or others")},
      {open + "/jump/bundle.key", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    LocalEncryptedBundleProvider provider(c.key);
    std::string error;
    EXPECT_EQ(provider.GetSecret(bundle, "walk", error).has_value(), c.error.empty()) << error;
    // Compared on success too, where the string has to stay empty.
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(LocalEncryptedProviderTest, NeverLogsKeyOrEntryText) {
  const std::string bundle = WriteBundle("b.enc", R"({"walk":"secret_gait_text"})");
  // Starts before either provider is built, so construction, a successful request and a failed one
  // are all captured.
  LogCapture capture;
  LocalEncryptedBundleProvider provider(key_file_);
  std::string error;
  ASSERT_TRUE(provider.GetSecret(bundle, "walk", error));
  const std::string wrong = dir_ / "wrong.key";
  // Written without a newline, so the search below looks for the digits alone and would find them
  // anywhere in a line.
  WriteSecretFile(wrong, Hex(RandomKey()));
  LocalEncryptedBundleProvider other(wrong);
  EXPECT_FALSE(other.GetSecret(bundle, "walk", error));
  const std::string log = capture.Text();
  // Makes sure that something was captured; on an empty log the three searches that follow would
  // prove nothing.
  EXPECT_NE(log.find("[LocalEncrypt] Successfully decrypted bundle, 1 keys loaded"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(Hex(key_)), std::string::npos);
  EXPECT_EQ(log.find(ReadFile(wrong)), std::string::npos);
  EXPECT_EQ(log.find("secret_gait_text"), std::string::npos);
}

TEST_F(LocalEncryptedProviderTest, RefusesDamagedBundles) {
  const std::string good = Encrypt(key_, kWalkBundle);
  // Flips the lowest bit of one byte in a copy, so the file length and all other bytes stay as
  // they were.
  auto flipped = [&](std::size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct DamageCase {
    const char* label;
    std::string file;
  };
  // Offset 3 lies in the IV, 20 in the tag and 40 in the ciphertext. A file of 28 bytes has a
  // complete header but no ciphertext, and its tag was made for a longer text. Files too short for
  // a header get the same message as the altered ones.
  const std::vector<DamageCase> cases = {
      {"IV changed", flipped(3)},
      {"tag changed", flipped(20)},
      {"ciphertext changed", flipped(40)},
      {"last byte cut", good.substr(0, good.size() - 1)},
      {"byte appended", good + "x"},
      {"shorter than IV and tag", good.substr(0, 10)},
      {"IV and tag only", good.substr(0, 28)},
      {"empty file", ""},
      {"another key", Encrypt(RandomKey(), kWalkBundle)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_ / "damaged.enc";
    WriteFile(path, c.file);
    LocalEncryptedBundleProvider provider(key_file_);
    std::string error;
    // The manifest is requested because it is answered for any bundle that opens, so a failure
    // cannot be mistaken for a missing key.
    EXPECT_FALSE(provider.GetSecret(path, "bundle_manifest", error));
    EXPECT_EQ(error, "Tag verification failed");
  }
}

// Only a regular bundle file is read, and nothing at its path can make the start-up block: a FIFO without
// a writer is refused at once, like a missing file or a directory, so the provider chain can move on.
TEST_F(LocalEncryptedProviderTest, BundleFileMustBeARegularFile) {
  const std::string fifo = dir_ / "fifo.enc";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir_ / "dir.enc";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const std::string link = dir_ / "link.enc";
  ASSERT_EQ(::symlink(WriteBundle("b.enc", kWalkBundle).c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    std::string error;  // "" when the bundle is read
  };
  const std::vector<Case> cases = {
      {dir_ / "absent.enc",
       "Failed to open bundle file: " + (dir_ / "absent.enc") + " (No such file or directory)"},
      {fifo, "Failed to open bundle file: " + fifo + " (not a regular file)"},
      {directory, "Failed to open bundle file: " + directory + " (not a regular file)"},
      {link, ""},  // the bundle is not a secret: a link to a regular file serves
  };
  // One capture serves all cases, since each expected message contains its own path.
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LocalEncryptedBundleProvider provider(key_file_);
    std::string error;
    EXPECT_EQ(provider.GetSecret(c.path, "walk", error).has_value(), c.error.empty()) << error;
    EXPECT_EQ(error, c.error);
    if (!c.error.empty()) {
      EXPECT_TRUE(log.Has("[LocalEncrypt] " + c.error, spdlog::level::err));
    }
  }
}

TEST_F(LocalEncryptedProviderTest, RefusesCiphertextBeyondIntMax) {
  const std::string path = dir_ / "huge.enc";
  {
    // The size is 28 bytes of IV and tag plus INT_MAX + 1 of ciphertext, one byte above the limit,
    // hence the 2147483648 in the message. The cast makes the sum use off_t from the left; INT_MAX
    // + 1 on its own would overflow an int.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sparse: no disk space is used, and the provider must refuse it before reading.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(28) + INT_MAX + 1), 0);
    ::close(fd);
  }
  LocalEncryptedBundleProvider provider(key_file_);
  std::string error;
  EXPECT_FALSE(provider.GetSecret(path, "walk", error));
  EXPECT_EQ(error, "Bundle ciphertext too large: 2147483648 bytes (max 2147483647)");

  std::vector<uint8_t> out;
  // A single byte stands in for all the inputs, while the lengths claim far more. The call must
  // refuse by length alone, before it reads through the pointers. OpenSSL takes the length as an
  // int, so a larger value cannot be passed on.
  const uint8_t byte = 0;
  EXPECT_FALSE(LocalEncryptedBundleProvider::AesGcmDecrypt(
      &byte, 32, &byte, 12, &byte, static_cast<std::size_t>(INT_MAX) + 1, &byte, 16, out, error));
  EXPECT_TRUE(out.empty());
}

TEST_F(LocalEncryptedProviderTest, DecryptFailureKeepsOutputEmpty) {
  const std::string file = Encrypt(key_, "{\"walk\":\"plain\"}");
  const std::string wrong_key = RandomKey();
  // Filled beforehand, so the test can tell an output that was cleared from one that was merely
  // left alone.
  std::vector<uint8_t> out = {1, 2, 3};
  std::string error;
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  // The file is taken apart by hand: IV at 0, tag at 12, ciphertext from 28. GCM decryption yields
  // plaintext before the tag has been checked, so a wrong key still produces bytes that must be
  // dropped.
  EXPECT_FALSE(LocalEncryptedBundleProvider::AesGcmDecrypt(reinterpret_cast<const uint8_t*>(wrong_key.data()),
                                                           32, bytes, 12, bytes + 28, file.size() - 28,
                                                           bytes + 12, 16, out, error));
  EXPECT_EQ(error, "Tag verification failed");
  EXPECT_TRUE(out.empty()) << "unauthenticated plaintext must not be handed out";
}

TEST_F(LocalEncryptedProviderTest, DecryptsOncePerPathAndKeepsCacheOnFailure) {
  const std::string a = WriteBundle("a.enc", R"({"walk":"A"})");
  const std::string b = WriteBundle("b.enc", R"({"run":"B"})");
  // One provider serves the whole test, because the cache belongs to the instance.
  LocalEncryptedBundleProvider provider(key_file_);
  std::string error;
  ASSERT_EQ(provider.GetSecret(a, "walk", error), std::optional<std::string>("A"));

  // The file on disk changes: the path is the same, so the cache answers.
  WriteFile(a, Encrypt(key_, R"({"walk":"changed"})"));
  EXPECT_EQ(provider.GetSecret(a, "walk", error), std::optional<std::string>("A"));

  // A failing bundle path leaves the previous cache whole.
  WriteFile(dir_ / "bad.enc", "garbage that is long enough to hold an IV and a tag");
  EXPECT_FALSE(provider.GetSecret(dir_ / "bad.enc", "walk", error));
  // The garbage is longer than 28 bytes, so it gets as far as the tag check.
  EXPECT_EQ(error, "Tag verification failed");
  ::unlink(a.c_str());
  // The file is gone by now, so only memory can answer, and the failed load in between has not
  // emptied it.
  EXPECT_EQ(provider.GetSecret(a, "walk", error), std::optional<std::string>("A"));

  // Another bundle path replaces the cache.
  EXPECT_EQ(provider.GetSecret(b, "run", error), std::optional<std::string>("B"));
  // The key walk came from the first bundle. It is unknown now, so loading a second bundle
  // replaces the entries and does not merge them.
  EXPECT_FALSE(provider.GetSecret(b, "walk", error));
  EXPECT_EQ(error, "Key not found in bundle: walk");
}

TEST_F(LocalEncryptedProviderTest, ManifestRules) {
  LocalEncryptedBundleProvider provider(key_file_);
  std::string error;
  // A bundle without entries is valid: its manifest is an empty list and not an error.
  EXPECT_EQ(provider.GetSecret(WriteBundle("empty.enc", "{}"), "bundle_manifest", error),
            std::optional<std::string>("[]"));
  // Reads the bundle written just above, where a request for an ordinary key has to fail.
  EXPECT_FALSE(provider.GetSecret(dir_ / "empty.enc", "walk", error));

  // The answer names walk alone, although the bundle also has an entry called bundle_manifest.
  EXPECT_EQ(provider.GetSecret(WriteBundle("own.enc", R"({"walk":"w","bundle_manifest":"[\"walk\"]"})"),
                               "bundle_manifest", error),
            std::optional<std::string>(R"(["walk"])"));

  // Keys go into the manifest as they are, without escaping.
  const auto manifest =
      provider.GetSecret(WriteBundle("odd.enc", R"({"a\b":"1","c":"2"})"), "bundle_manifest", error);
  ASSERT_TRUE(manifest);
  // The key has three characters: a, a backslash and b. The scanner keeps an escape it does not
  // know, and the manifest repeats it unchanged.
  EXPECT_EQ(ManifestKeys(*manifest), (std::set<std::string>{"a\\b", "c"}));
}

TEST(BundleScanner, ExtractsStringPairs) {
  struct ScanCase {
    const char* label;
    std::string text;
    Entries entries;
  };
  // The scanner pairs quoted strings and is no full JSON parser. In {"a":1,"b":"x"} the next
  // quoted string after the colon of a is "b", so it becomes the value, and "x" is left without a
  // partner. An incomplete last pair is dropped while earlier ones stay. The text with a zero byte
  // is built with an explicit length of 11, since it would otherwise end at that byte.
  const std::vector<ScanCase> cases = {
      {"plain", R"({"a":"x","b":"y"})", {{"a", "x"}, {"b", "y"}}},
      {"white space and newlines", "{\n  \"a\" : \"x\" ,\n\t\"b\":\"y\"\n}", {{"a", "x"}, {"b", "y"}}},
      {"simple escapes", R"({"a":"1\n2\r3\t4\"5\\6"})", {{"a", "1\n2\r3\t4\"5\\6"}}},
      {"unknown escape kept", R"({"a":"\x"})", {{"a", "\\x"}}},
      {"unicode escape kept", R"({"a":"\u0041"})", {{"a", "\\u0041"}}},
      {"solidus escape kept", R"({"a":"a\/b"})", {{"a", "a\\/b"}}},
      {"value ending in a backslash", R"({"a":"dir\\","b":"y"})", {{"a", "dir\\"}, {"b", "y"}}},
      {"two escaped backslashes", R"({"a":"\\\\","b":"y"})", {{"a", "\\\\"}, {"b", "y"}}},
      {"escaped quote after a backslash", R"({"a":"x\\\"y"})", {{"a", "x\\\"y"}}},
      {"later duplicate wins", R"({"a":"1","a":"2"})", {{"a", "2"}}},
      {"number value falls out of step", R"({"a":1,"b":"x"})", {{"a", "b"}}},
      {"unterminated value", R"({"a":"x","b":"unterminated)", {{"a", "x"}}},
      {"key without colon", R"({"a":"x","b")", {{"a", "x"}}},
      {"zero bytes kept", std::string("{\"a\":\"x\0y\"}", 11), {{"a", std::string("x\0y", 3)}}},
      {"empty object", "{}", {}},
      {"empty text", "", {}},
      {"lone quote", "\"", {}},
      {"empty key and value", R"({"":""})", {{"", ""}}},
      {"utf-8 kept", "{\"a\":\"caf\xC3\xA9\"}", {{"a", "caf\xC3\xA9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new map for each case, so no entries carry over.
    std::unordered_map<std::string, std::string> scanned;
    LocalEncryptedBundleProvider::ScanEntries(c.text, scanned);
    // Copied into an ordered map to match the type of the expected entries.
    EXPECT_EQ(Entries(scanned.begin(), scanned.end()), c.entries);
  }
}

TEST_F(LocalEncryptedProviderTest, ScannerRunsOnDecryptedBundle) {
  // The walk entry ends in an escaped backslash, so the quote after it must close the value. Taken
  // as an escaped quote, it would run the value on into the next key.
  const std::string bundle = WriteBundle("esc.enc", R"({"walk":"path: C:\\gait\\","stand_up":"a\nb"})");
  LocalEncryptedBundleProvider provider(key_file_);
  std::string error;
  EXPECT_EQ(provider.GetSecret(bundle, "walk", error), std::optional<std::string>("path: C:\\gait\\"));
  EXPECT_EQ(provider.GetSecret(bundle, "stand_up", error), std::optional<std::string>("a\nb"));
}

}  // namespace
}  // namespace vopa_core
