#include "backup/store_snapshot.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <ostream>
#include <vector>

#include "core/text.h"
#include "store/sqlite_db.h"
#include "store/statement.h"

namespace qh {

namespace {

// Only lower-case ASCII letters and underscores pass, so a passing name holds no double quote and
// stays inside the quoted identifier built below; an empty name fails.
bool is_version_table_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

Result<std::map<std::string, int64_t>> read_schema_versions(const std::filesystem::path& file) {
  QH_TRY_ASSIGN(db, open_store_read_only(file));
  std::map<std::string, int64_t> versions;
  {
    QH_TRY_ASSIGN(stmt, Statement::prepare(db.get(), "PRAGMA user_version"));
    QH_TRY_ASSIGN(row, stmt.step());
    versions["user_version"] = row ? stmt.column_int64(0) : 0;
  }
  std::vector<std::string> tables;
  {
    QH_TRY_ASSIGN(stmt, Statement::prepare(db.get(),
                                           "SELECT m.name FROM sqlite_master m\n"
                                           "         WHERE m.type = 'table' AND m.name LIKE '%meta'\n"
                                           "           AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) WHERE "
                                           "name = 'schema_version')"));
    for (;;) {
      QH_TRY_ASSIGN(row, stmt.step());
      if (!row) break;
      tables.push_back(stmt.column_text(0));
    }
  }
  for (const std::string& table : tables) {
    // LIKE matches case-insensitively, so names such as "Meta" or "v2_meta" are listed by the
    // query but skipped here.
    if (!is_version_table_name(table)) continue;
    auto stmt = Statement::prepare(db.get(), fmt::format("SELECT MAX(schema_version) FROM \"{}\"", table));
    if (!stmt.ok()) return std::move(stmt).error().context("could not read a schema version");
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).error().context("could not read a schema version");
    // MAX over an empty table is NULL, so such a table adds no entry.
    if (!*row || stmt->column_is_null(0)) continue;
    auto version = stmt->read_int64(0);
    if (!version.ok()) return std::move(version).error().context("could not read a schema version");
    versions[table] = *version;
  }
  return versions;
}

std::string schema_versions_text(const std::map<std::string, int64_t>& versions) {
  std::string out;
  for (const auto& [name, version] : versions) {
    if (!out.empty()) out += ", ";
    // Map order sorts the output by name: {user_version: 7, a_meta: 3} gives "a_meta=3,
    // user_version=7".
    out += fmt::format("{}={}", escape_control_chars(name), version);
  }
  return out;
}

// The manifest may come from any archive: its texts are shown with control
// characters escaped (the digest was checked to be the file list's).
void print_backup_summary(std::ostream& out, const Manifest& manifest) {
  uint64_t total = 0;
  for (const FileEntry& f : manifest.files) total += f.bytes;
  out << fmt::format("  files     {} ({}), Quillhart {}, created {}\n", manifest.files.size(),
                     format_byte_size(total), escape_control_chars(manifest.quillhart_version),
                     escape_control_chars(manifest.created_at));
  out << fmt::format("  digest    {}\n", manifest.digest);
  for (const auto& [store, versions] : manifest.schema_versions) {
    out << fmt::format("  schema    {}: {}\n", escape_control_chars(store), schema_versions_text(versions));
  }
}

}  // namespace qh
