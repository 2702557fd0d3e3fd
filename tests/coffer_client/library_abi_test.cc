// Checks of the built shared object: its shared-object name and that only the client's API is exported.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

// Runs the command through the shell and returns its standard output. The exit status is dropped
// and a failed popen gives an empty string, so callers must treat empty output as failure. The
// unique_ptr closes the pipe on each way out, including an exception from append.
std::string RunCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return std::string();
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe.get())) > 0) out.append(buf, n);
  return out;
}

// The path comes from the build as a string literal macro. The commands below wrap it in single
// quotes, so it may contain spaces but not a single quote.
const std::string kLibrary = COFFER_CLIENT_LIBRARY_PATH;

// Programs linked against the library record this name and the loader looks it up at start, so
// changing it cuts off those already built. The closing bracket is part of the search text, so a
// name ending in ".so.10" would not match.
TEST(CofferClientLibrary, HasVersionedSharedObjectName) {
  const std::string dynamic = RunCommand("readelf -d '" + kLibrary + "'");
  ASSERT_FALSE(dynamic.empty());
  EXPECT_NE(dynamic.find("Library soname: [libcoffer_client.so.1]"), std::string::npos) << dynamic;
}

TEST(CofferClientLibrary, ExportsOnlyTheClientApi) {
  const std::string raw = RunCommand("nm -D --defined-only '" + kLibrary + "'");
  // Without this stop, empty output would pass the next check, as nothing can be found in an empty
  // string.
  ASSERT_FALSE(raw.empty());
  // Searched in mangled form, where identifiers remain readable, so it also catches a symbol that
  // merely has a JSON type among its parameters.
  EXPECT_EQ(raw.find("nlohmann"), std::string::npos) << raw;

  const std::string demangled = RunCommand("nm -D -C --defined-only '" + kLibrary + "'");
  std::istringstream lines(demangled);
  std::string line;
  std::set<std::string> exported;
  while (std::getline(lines, line)) {
    // "<address> <type> <name>"
    const std::size_t name_at = line.find(' ', line.find(' ') + 1);
    // The name follows the second space. In "0000000000001234 T coffer::F()" the spaces are at 16
    // and 18, so the name starts at 19.
    ASSERT_NE(name_at, std::string::npos) << line;
    const std::string name = line.substr(name_at + 1);
    // A match at position 0 is required, so "vtable for coffer::..." or "typeinfo for coffer::..."
    // counts as unexpected too.
    EXPECT_EQ(name.rfind("coffer::", 0), 0u) << "unexpected export: " << name;
    // Cutting at the parenthesis folds overloads and the several symbols of one constructor into a
    // single set entry; a name without one is kept whole.
    exported.insert(name.substr(0, name.find('(')));
  }
  const std::set<std::string> expected = {
      "coffer::ErrorToString",
      "coffer::CofferClient::CofferClient",
      "coffer::CofferClient::GetSecret",
      "coffer::CofferClient::ListSecrets",
      "coffer::CofferClient::HasSecret",
      "coffer::CofferClient::GetSystemSecret",
      "coffer::CofferClient::SetSecret",
      "coffer::CofferClient::SetSystemSecret",
      "coffer::CofferClient::SetPersistState",
      "coffer::CofferClient::GetPersistState",
      "coffer::CofferClient::InitVault",
      "coffer::CofferClient::GetVaultKey",
      "coffer::CofferClient::GetVaultCredential",
      "coffer::CofferClient::DeriveKey",
      "coffer::CofferClient::SetSocketTimeout",
      "coffer::CofferClient::Connect",
      "coffer::CofferClient::SendRequest",
      "coffer::CofferClient::ReceiveResponse",
  };
  // Equality works both ways: an extra export fails, and so does a missing one. IsInitialized and
  // LastError are absent from the list because they are compiled into the caller.
  EXPECT_EQ(exported, expected);
}

}  // namespace
