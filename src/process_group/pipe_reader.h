#pragma once
// Non-blocking turns of reading a child's output pipe, for the child
// runner that polls a child's streams from one thread.

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace qh {

inline constexpr size_t kPipeReadChunk = 8192;
inline constexpr int kPipeReadsPerTurn = 16;

// Adds O_NONBLOCK to a descriptor's status flags.
Status set_nonblocking(int fd);

enum class PipeTurn {
  Open,  // would block, the reads of this turn are used up, or the sink stopped
  Eof,   // the writer side is closed
};

// Reads up to 16 chunks of up to 8192 bytes. An interrupted read counts as
// one of the 16. Each chunk goes to `sink`; when the sink answers false the
// turn ends at once. Any error other than "would block" or an interruption
// is returned.
Result<PipeTurn> read_pipe_turn(int fd, const std::function<bool(std::string_view)>& sink);

}  // namespace qh
