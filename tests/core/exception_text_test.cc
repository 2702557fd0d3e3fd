// The text the exception path logs, for standard and other exceptions.
#include "core/exception_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vopa_core {
namespace {

TEST(ExceptionText, NamesStandardExceptionsAndAnythingElse) {
  struct Row {
    std::string label;
    std::function<void()> thrower;
    std::string text;
  };
  struct NotStandard {};
  // Types derived from std::exception yield their what() text. The thrown literal arrives as a
  // const char*, so its words are not used and it falls under the same fixed text as the int.
  const std::vector<Row> rows = {
      {"runtime_error", [] { throw std::runtime_error("bad yaml"); }, "bad yaml"},
      {"derived", [] { throw std::out_of_range("index 7"); }, "index 7"},
      {"int", [] { throw 42; }, "unknown exception"},
      {"class", [] { throw NotStandard{}; }, "unknown exception"},
      {"text", [] { throw "a literal"; }, "unknown exception"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string text;
    try {
      row.thrower();
    } catch (...) {
      // The function takes no argument and reads the exception in flight, so it has to be called
      // inside the handler.
      text = CurrentExceptionText();
    }
    EXPECT_EQ(text, row.text);
  }
}

}  // namespace
}  // namespace vopa_core
