// What the program's exception path logs of whatever was thrown: main ends
// with exit code 1 for anything thrown, whether or not it derives from
// std::exception. Pure; any thread, inside a catch block.
#pragma once

#include <string>

namespace vopa_core {

// The text of the exception being handled: what() of a std::exception,
// "unknown exception" for anything else. Must be called inside a catch
// block.
std::string CurrentExceptionText();

}  // namespace vopa_core
