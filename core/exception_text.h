// The text logged of whatever was thrown, whether or not it derives from
// std::exception: by the program's exception path (exit code 1) and by the
// action manager for a runner that throws while it is built. Pure; any
// thread, inside a catch block.
#pragma once

#include <string>

namespace vopa_core {

// The text of the exception being handled: what() of a std::exception,
// "unknown exception" for anything else. Must be called inside a catch
// block.
std::string CurrentExceptionText();

}  // namespace vopa_core
