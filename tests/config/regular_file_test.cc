#include "config/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

using testing::TempDir;

// Every special file at a read path is refused at once, without blocking, and the reason tells a missing
// file from a link, a non-regular file, an oversized one and a failing read.
TEST(RegularFileTest, ReadsOnlyRegularFilesWithinTheBoundAndSaysWhyNot) {
  TempDir dir("vopa_regular_file");
  const std::string file = dir.Write("f.txt", "hello");
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string dangling = dir.Join("dangling");
  ASSERT_EQ(::symlink(dir.Join("absent").c_str(), dangling.c_str()), 0);

  struct Case {
    std::string path;
    RegularFileOptions options;
    std::string reason;  // "" when "hello" is read
  };
  const std::vector<Case> cases = {
      {file, {5, true}, ""},
      {file, {5, false}, ""},
      {file, {4, true}, "larger than 4 bytes"},
      {link, {5, true}, ""},
      {link, {5, false}, "is a symbolic link"},
      {dangling, {5, false}, "is a symbolic link"},
      {dangling, {5, true}, "No such file or directory"},
      {dir.Join("absent"), {5, true}, "No such file or directory"},
      {fifo, {5, true}, "not a regular file"},
      {dir.Path(), {5, true}, "not a regular file"},
      {"/dev/zero", {5, true}, "not a regular file"},
      {"/proc/self/mem", {5, true}, "Input/output error"},  // regular to fstat; read(2) fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.options.max_bytes));
    std::string out = "stale";
    std::string reason;
    EXPECT_EQ(ReadRegularFile(c.path, c.options, out, reason), c.reason.empty());
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(out, c.reason.empty() ? "hello" : "");
  }
}

// The buffer is sized once from the file's size, also far beyond the small-file size, and a file that
// grew after its fstat is still read whole up to the bound.
TEST(RegularFileTest, ReadAllTakesTheWholeContentWhateverTheSizeHint) {
  TempDir dir("vopa_regular_file");
  const std::string big(100000, 'x');
  const std::string path = dir.Write("big", big);
  for (const std::size_t hint : {std::size_t{0}, std::size_t{10}, big.size(), big.size() * 3}) {
    SCOPED_TRACE(hint);
    struct stat info {};
    std::string reason;
    const FileDescriptor fd = OpenRegularFile(path, true, info, reason);
    ASSERT_TRUE(fd.Valid()) << reason;
    EXPECT_EQ(info.st_size, static_cast<off_t>(big.size()));
    std::string out;
    ASSERT_TRUE(ReadAll(fd.Get(), big.size(), hint, out, reason)) << reason;
    EXPECT_EQ(out, big);
  }
}

// A file over the bound is refused from its size: nothing is allocated for it and not a byte is read
// (a runaway text file or model would otherwise cost the bound in memory and time first). Sparse files
// stand in for the large ones; the bounds are those of texts and models.
TEST(RegularFileTest, FileOverTheBoundIsRefusedBeforeAnythingIsRead) {
  TempDir dir("vopa_regular_file");
  struct Case {
    std::size_t max_bytes;
    off_t size;
  };
  const std::vector<Case> cases = {
      {5, 6},
      {kMaxTextFileBytes, static_cast<off_t>(kMaxTextFileBytes) + 1},
      {static_cast<std::size_t>(INT_MAX), off_t{INT_MAX} + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = dir.Write("large", "");
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    struct stat info {};
    std::string reason;
    const FileDescriptor fd = OpenRegularFile(path, true, info, reason);
    ASSERT_TRUE(fd.Valid()) << reason;
    std::string out;
    EXPECT_FALSE(ReadAll(fd.Get(), c.max_bytes, static_cast<std::size_t>(info.st_size), out, reason));
    EXPECT_EQ(reason, "larger than " + std::to_string(c.max_bytes) + " bytes");
    EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 0) << "read before refusing";
    EXPECT_LT(out.capacity(), 4096u) << "allocated before refusing";

    RegularFileOptions options;
    options.max_bytes = c.max_bytes;
    EXPECT_FALSE(ReadRegularFile(path, options, out, reason));
    EXPECT_EQ(reason, "larger than " + std::to_string(c.max_bytes) + " bytes");
    EXPECT_LT(out.capacity(), 4096u);
  }
}

TEST(RegularFileTest, DescriptorsAreClosedOnceAndMoveWithTheirOwner) {
  TempDir dir("vopa_regular_file");
  const std::string path = dir.Write("f", "x");
  struct stat info {};
  std::string reason;
  FileDescriptor a = OpenRegularFile(path, true, info, reason);
  const int raw = a.Get();
  ASSERT_GE(raw, 0);
  EXPECT_NE(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(raw, F_GETFL) & O_NONBLOCK, 0);
  FileDescriptor b(std::move(a));
  EXPECT_FALSE(a.Valid());
  EXPECT_EQ(b.Get(), raw);
  {
    FileDescriptor c;
    c = std::move(b);
    EXPECT_EQ(c.Get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed with its last owner";
}

}  // namespace
}  // namespace vopa_core
