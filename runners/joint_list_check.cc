/*
 * Compares the two name lists in a single pass whose stopping point gives both the verdict and the
 * names for the error.
 */
#include "runners/joint_list_check.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>

namespace vopa_core {

bool SeqBeginsWithActionSeq(const std::vector<std::string>& seq, const std::vector<std::string>& action_seq,
                            const char* tag) {
  // The four-iterator form also stops at the end of seq, so a matching but shorter seq is reported
  // as "missing" instead of being read past its end.
  const auto mismatch = std::mismatch(action_seq.begin(), action_seq.end(), seq.begin(), seq.end());
  if (mismatch.first == action_seq.end()) return true;
  const std::size_t i = static_cast<std::size_t>(mismatch.first - action_seq.begin());
  spdlog::error(
      "{} seq must begin with the {} action_seq joints in order, but action_seq[{}] is {} and seq[{}] is {}; no policy targets will be staged",
      tag, action_seq.size(), i, action_seq[i], i, i < seq.size() ? seq[i] : std::string("missing"));
  return false;
}

}  // namespace vopa_core
