/*
 * Installs a handoff through the shared atomic writer, with the options named "handoff".
 */
#include "handoff/handoff_write.h"

#include "core/files.h"

namespace qh {

Status write_handoff_atomically(const std::filesystem::path& target, std::string_view text) {
  return write_file_atomically(target, text, AtomicWriteOptions::named("handoff"));
}

}  // namespace qh
