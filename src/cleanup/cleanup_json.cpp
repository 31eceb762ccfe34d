/*
 * Turns cleanup plan sections and candidate lists into JSON values for the plan output. Each
 * candidate becomes an object with its bytes, path and reason. The path goes through
 * path_to_json_text, and the first path it rejects fails the whole conversion, so no partial list
 * is produced.
 */
#include "cleanup/cleanup_json.h"

#include <nlohmann/json.hpp>

#include "json/path_text.h"

namespace qh {

namespace {

Result<nlohmann::json> candidates_to_json(const std::vector<CleanupCandidate>& candidates) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& c : candidates) {
    QH_TRY_ASSIGN(path, path_to_json_text(c.path));
    items.push_back(nlohmann::json{{"bytes", c.bytes}, {"path", std::move(path)}, {"reason", c.reason}});
  }
  return items;
}

}  // namespace

Result<nlohmann::json> cleanup_section_to_json(const CleanupSection& section) {
  QH_TRY_ASSIGN(items, candidates_to_json(section.items));
  return nlohmann::json{{"bytes", section.bytes}, {"items", std::move(items)}};
}

Status cleanup_item_to_json(nlohmann::json& object, std::string_view key,
                            const std::vector<CleanupCandidate>& candidates) {
  QH_TRY_ASSIGN(items, candidates_to_json(candidates));
  // The key is created or overwritten here only after every candidate has converted; on a failure
  // above, the object is left as it was.
  object[std::string(key)] = std::move(items);
  return ok_status();
}

Status json_object_put_cleanup_section(nlohmann::json& object, std::string_view key, const CleanupSection& section) {
  QH_TRY_ASSIGN(value, cleanup_section_to_json(section));
  object[std::string(key)] = std::move(value);
  return ok_status();
}

}  // namespace qh
