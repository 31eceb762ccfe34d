#pragma once
// Where the background service's record lives: the file that remembers
// what `service install` set up, and whose presence tells others (such as
// `update`) that a service runs this program.

#include <filesystem>

namespace qh {

// `service/mcp-serve.json` in the data home.
std::filesystem::path service_record_path(const std::filesystem::path& data_home);

}  // namespace qh
