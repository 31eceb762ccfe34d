#pragma once
// Descriptor-level helpers shared by the ledger's readers and writers.

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"
#include "process_group/unique_fd.h"

namespace qh {

// Calls `on_line` for every line of the open file (read through an 8 KiB
// buffer; the line feed and one carriage return before it removed; a last
// line without a line feed counts). A read error is returned as the
// operating-system error.
Status for_each_line(int fd, const std::function<void(std::string_view)>& on_line);

// Writes every byte, retrying short writes and interruptions.
Status write_all(int fd, std::string_view bytes);

}  // namespace qh
