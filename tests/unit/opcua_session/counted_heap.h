#pragma once
// The heap of the binary that links counted_heap.cpp, counted by its own operator new: live bytes
// and the peak since the last reset. For a binary of its own (a test or a benchmark), as the
// replacement covers every allocation of the process.
#include <cstddef>

namespace vellora::testing {

std::size_t heap_live_bytes();
std::size_t heap_peak_bytes();
// Starts a new peak at the live bytes of now.
void reset_heap_peak();

}  // namespace vellora::testing
