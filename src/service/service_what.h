#pragma once

#include <cstdint>

namespace qh {

// What the background service runs.
enum class ServiceWhat : uint8_t { McpServe };

}  // namespace qh
