#include "service/service_record.h"

namespace qh {

std::filesystem::path service_record_path(const std::filesystem::path& data_home) {
  return data_home / "service" / "mcp-serve.json";
}

}  // namespace qh
