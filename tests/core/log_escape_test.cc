/*
 * Checks that log text is escaped byte by byte where needed, with UTF-8 left readable, and that
 * long text is cut with its full input length noted.
 */
#include "core/log_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vopa_core {
namespace {

TEST(EscapeForLogTest, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes its length of 3, since a plain literal would end at the NUL and test only
  // "a".
  for (const Case& c : std::vector<Case>{{"walk_run", "walk_run"},
                                         {"", ""},
                                         {"a\nb", "a\\nb"},
                                         {"a\r\tb", "a\\r\\tb"},
                                         {std::string("a\0b", 3), "a\\x00b"},
                                         {"\x1b[31m", "\\x1b[31m"},
                                         {"\x7f", "\\x7f"},
                                         {"back\\slash", "back\\\\slash"},
                                         {"caf\xc3\xa9", "caf\xc3\xa9"}}) {
    EXPECT_EQ(EscapeForLog(c.in), c.out);
  }
}

TEST(EscapeForLogTest, LongTextIsCutAndMarked) {
  EXPECT_EQ(EscapeForLog("abcdef", 6), "abcdef");
  EXPECT_EQ(EscapeForLog("abcdefg", 6), "abcdef...(7 bytes)");
  // The limit counts input bytes: a and the newline use up the 2, though they print as three
  // characters, and 8 is the whole input.
  EXPECT_EQ(EscapeForLog("a\nbcdefg", 2), "a\\n...(8 bytes)");
  // Without a limit of its own a text is cut at 256 bytes.
  EXPECT_EQ(EscapeForLog(std::string(256, 'x')), std::string(256, 'x'));
  EXPECT_EQ(EscapeForLog(std::string(257, 'x')), std::string(256, 'x') + "...(257 bytes)");
}

}  // namespace
}  // namespace vopa_core
