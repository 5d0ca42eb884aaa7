// One driver command under the layer's process-wide lock.
#pragma once

#include <system_error>

namespace corva::detail {

std::error_code CameraCommand(int command, void* parameters, void* results);
std::error_code ScopeCommand(int command, void* parameters, void* results);

// Between two steps of a long job (the lines of a readout): lets every
// thread that waits for the lock have it first, so that its command goes in
// between instead of after the whole job. Call without the lock held.
void LetWaitingCallersIn();

}  // namespace corva::detail
