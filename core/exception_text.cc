/*
 * Rethrows the current exception to sort it by type; without one, std::terminate runs.
 */
#include "core/exception_text.h"

#include <exception>

namespace vopa_core {

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace vopa_core
