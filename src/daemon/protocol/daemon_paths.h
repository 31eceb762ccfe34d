#pragma once
// Where the per-user session daemon and its clients meet: one private
// directory under the data home.

#include <filesystem>

namespace qh {

struct DaemonPaths {
  std::filesystem::path dir;     // <data home>/daemon
  std::filesystem::path socket;  // daemon.sock: the daemon's Unix stream socket
  std::filesystem::path token;   // daemon.token: the secret clients prove themselves with
  std::filesystem::path pid;     // daemon.pid
  std::filesystem::path log;     // daemon.log: output of a daemon a client started

  bool operator==(const DaemonPaths&) const = default;
};

// The daemon's files under a data home. Never fails.
DaemonPaths daemon_paths_in(const std::filesystem::path& data_home);

}  // namespace qh
