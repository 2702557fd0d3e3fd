// The check shared by the policy runners that command the `seq` joints with
// targets built per `action_seq` joint: policy output i, `action_scale` entry
// i and start pose i belong to action_seq[i], and the command for them goes
// out under seq[i], so `seq` must begin with the `action_seq` joints in order.
// Otherwise a target would drive another joint than the one it was computed
// for (a swapped pair jumps both joints at activation).
//
// Free function without state; called from Configure on the main thread.
#pragma once

#include <string>
#include <vector>

namespace vopa_core {

// True when `seq` begins with every `action_seq` name in order. Otherwise
// logs an error, tagged `tag`, naming the first mismatch, and returns false:
// the caller then stages no policy targets.
bool SeqBeginsWithActionSeq(const std::vector<std::string>& seq, const std::vector<std::string>& action_seq,
                            const char* tag);

}  // namespace vopa_core
