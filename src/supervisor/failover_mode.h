#pragma once

#include <cstdint>

namespace qh {

// How the failover policy acts when a session reaches its limit.
enum class FailoverMode : uint8_t { Off, Suggest, Auto };

}  // namespace qh
