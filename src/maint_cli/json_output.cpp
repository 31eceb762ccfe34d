/*
 * Turns the value into pretty JSON text and then writes it as one document; a serialization
 * failure returns before anything is written.
 */
#include "maint_cli/json_output.h"

#include <nlohmann/json.hpp>

#include "json/json_output.h"
#include "json/writer.h"

namespace qh {

Status print_pretty_json(std::ostream& out, const nlohmann::json& value) {
  QH_TRY_ASSIGN(text, json_to_string(value, JsonStyle::Pretty));
  print_json_document(out, text);
  return ok_status();
}

}  // namespace qh
