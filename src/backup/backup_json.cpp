/*
 * Turns a Manifest into a JSON value: each file becomes an object of bytes, path and sha256, and
 * the map of store to version source to version becomes nested objects.
 */
#include "backup/backup_json.h"

#include <nlohmann/json.hpp>

namespace qh {

nlohmann::json backup_manifest_to_json(const Manifest& m) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : m.files) {
    files.push_back(nlohmann::json{{"bytes", f.bytes}, {"path", f.path}, {"sha256", f.sha256}});
  }
  nlohmann::json versions = nlohmann::json::object();
  for (const auto& [store, sources] : m.schema_versions) {
    nlohmann::json per_store = nlohmann::json::object();
    for (const auto& [source, version] : sources) per_store[source] = version;
    versions[store] = std::move(per_store);
  }
  // nlohmann's default object keeps its keys sorted, so the order written here does not change the
  // printed order.
  return nlohmann::json{
      {"created_at", m.created_at},
      {"digest", m.digest},
      {"files", std::move(files)},
      {"format", m.format},
      {"include_evidence", m.include_evidence},
      {"quillhart_version", m.quillhart_version},
      {"schema_versions", std::move(versions)},
  };
}

}  // namespace qh
