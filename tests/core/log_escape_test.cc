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

}  // namespace
}  // namespace vopa_core
