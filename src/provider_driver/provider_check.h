#pragma once

#include <cstdint>
#include <string>

namespace qh {

// The result of one provider probe.
struct ProviderCheckResult {
  bool ok = false;
  std::string message;
};

// How far a provider driver is trusted, in the order of its stored indexes.
enum class ProviderMaturity : uint8_t { Verified, Partial, Experimental, Unsupported };

}  // namespace qh
