#pragma once

#include <filesystem>
#include <string>

namespace qh {

// A saved SSH connection to a project on another machine.
struct RemoteHost {
  std::string id;
  std::string label;
  std::string ssh_host;
  std::string binary;
  std::filesystem::path workspace;
};

}  // namespace qh
