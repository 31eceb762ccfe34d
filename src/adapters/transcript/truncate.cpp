#include "adapters/transcript/truncate.h"

namespace qh {

std::string truncate_with_marker(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t k = max_bytes;
  // Step back over continuation bytes so the cut lands on a character start.
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  std::string out(text.substr(0, k));
  out += kTruncationMarker;
  return out;
}

}  // namespace qh
