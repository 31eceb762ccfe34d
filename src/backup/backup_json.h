#pragma once

#include <nlohmann/json_fwd.hpp>

#include "backup/manifest.h"

namespace qh {

// The manifest as a value; its keys print in ascending byte order.
nlohmann::json backup_manifest_to_json(const Manifest& manifest);

}  // namespace qh
