#include "adapters/shared/truncate_with_marker.h"

namespace qh {

std::string truncate_with_marker(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Continuation bytes (10xxxxxx) never start a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kTruncationMarker;
  return out;
}

}  // namespace qh
