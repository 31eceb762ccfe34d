#include "maint_cli/json_output.h"

#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace qh {

Status print_pretty_json(std::ostream& out, const nlohmann::json& value) {
  QH_TRY_ASSIGN(text, json_to_string(value, JsonStyle::Pretty));
  out << text << "\n";
  return ok_status();
}

}  // namespace qh
