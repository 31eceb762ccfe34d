#pragma once
// The decoded `quillhart attach ID [--from SEQ] [--dump]` command line.

#include <cstdint>
#include <string>

namespace qh {

struct AttachArgs {
  std::string id;     // session id or unique prefix
  uint64_t from = 0;  // output sequence number (a byte offset) to resume from
  bool dump = false;  // print retained output and exit
};

}  // namespace qh
