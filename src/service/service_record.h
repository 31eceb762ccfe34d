#pragma once
// The record of the installed background service, `service/mcp-serve.json`
// in the data home: what `service install` set up, and whose presence tells
// others (such as `update`) that a service runs this program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/socket_address.h"
#include "service/service_what.h"

namespace qh {

struct ServiceRecord {
  uint32_t schema_version = 1;
  ServiceWhat what = ServiceWhat::McpServe;
  SocketAddress bind;
  bool at_login = false;
  std::string manager;          // "systemd" or "launchd"
  std::filesystem::path unit;   // the definition file
  std::filesystem::path exe;    // the program the manager starts
  std::string installed_at;     // RFC 3339, whole seconds, UTC

  bool operator==(const ServiceRecord&) const = default;
};

// `service/mcp-serve.json` in the data home.
std::filesystem::path service_record_path(const std::filesystem::path& data_home);

// The record as the file holds it: pretty-printed, members in declared
// order, a final line feed. A `unit` or `exe` that is not UTF-8 fails with
// "path contains invalid UTF-8 characters".
Result<std::string> service_record_to_json(const ServiceRecord& record);

// Reads the record from its text; `path` names the file in the error
// ("{} is not a service record", the parse error as cause).
Result<ServiceRecord> service_record_from_json(std::string_view text, const std::filesystem::path& path);

// The record in the data home, nothing when the file does not exist, or
// "cannot read {}" with the system error.
Result<std::optional<ServiceRecord>> read_service_record(const std::filesystem::path& data_home);

// Replaces the record atomically (mode 0600).
Status write_service_record(const std::filesystem::path& data_home, const ServiceRecord& record);

}  // namespace qh
