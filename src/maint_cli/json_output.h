#pragma once
// The --json output of the maint commands: one JSON value, pretty with
// two-space indentation, objects key-sorted, and a final line feed.

#include <ostream>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace qh {

Status print_pretty_json(std::ostream& out, const nlohmann::json& value);

}  // namespace qh
