/*
 * Reads and writes the release pointer and the release manifest as JSON, and turns a checksum list
 * into a map from file name to digest. Each record has a table that ties its members to JSON keys,
 * and one generic reader and one generic writer work from these tables. The reader parses the text
 * strictly, then reads the record at the root and passes over unknown keys. The checksum parser
 * goes line by line, checks the shape of each line, and stops at the first bad line or the first
 * repeated name.
 */
#include "update/release_records.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/text.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

// The reader and the writer both use this one table, so adding or reordering an entry changes what
// is accepted and what is emitted.
constexpr JsonField<LatestPointer> kLatestPointerFields[] = {
    json_field<&LatestPointer::schema_version>("schema_version"),
    json_field<&LatestPointer::version>("version"),
    json_field<&LatestPointer::channel>("channel"),
    json_field<&LatestPointer::manifest>("manifest"),
};

// These are the elements of the manifest's artifacts list; ArtifactJson wraps this table under the
// label "struct Artifact" so that the list reader can read each element.
constexpr JsonField<ReleaseArtifact> kArtifactFields[] = {
    json_field<&ReleaseArtifact::target>("target"),
    json_field<&ReleaseArtifact::file>("file"),
    json_field<&ReleaseArtifact::sha256>("sha256"),
    json_field<&ReleaseArtifact::size>("size"),
};

using ArtifactJson = JsonRecord<kArtifactFields, "struct Artifact">;

constexpr JsonField<ReleaseManifest> kManifestFields[] = {
    json_field<&ReleaseManifest::schema_version>("schema_version"),
    json_field<&ReleaseManifest::name>("name"),
    json_field<&ReleaseManifest::version>("version"),
    json_field<&ReleaseManifest::channel>("channel"),
    json_field<&ReleaseManifest::commit>("commit"),
    json_field<&ReleaseManifest::created_at>("created_at"),
    json_field<&ReleaseManifest::artifacts, JsonList<ReleaseArtifact, ArtifactJson>>("artifacts"),
};

// The record type is deduced from the field table, so one template serves both records; a parse
// failure returns before any field is read.
template <typename Fields>
auto read_release_record(std::string_view text, std::string_view expecting, const Fields& fields)
    -> Result<json_fields_detail::RecordOf<Fields>> {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  return json_read_record_at(value, JsonPath{}, expecting, fields, JsonUnknownKeys::Ignore);
}

template <typename Record, typename Fields>
std::string write_release_record(const Record& record, const Fields& fields) {
  JsonWriter w;
  json_write_record(w, record, fields);
  auto text = std::move(w).finish();
  // When finish reports failure the result is an empty string, so callers get no error value.
  return text.ok() ? *text : std::string();
}

constexpr bool is_checksum_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_checksum_file_name(std::string_view name) {
  // The first character must be a letter or digit, so names such as "-x", ".hidden" or "_a" are
  // rejected, and an empty name is rejected too.
  if (name.empty() || name.front() == '-' || name.front() == '.' || name.front() == '_') return false;
  for (char c : name) {
    if (!is_checksum_name_char(c)) return false;
  }
  return true;
}

}  // namespace

Result<LatestPointer> latest_pointer_from_json(std::string_view text) {
  return read_release_record(text, "struct LatestPointer", kLatestPointerFields);
}

Result<ReleaseManifest> release_manifest_from_json(std::string_view text) {
  return read_release_record(text, "struct ReleaseManifest", kManifestFields);
}

std::string latest_pointer_to_json(const LatestPointer& pointer) {
  return write_release_record(pointer, kLatestPointerFields);
}

std::string release_manifest_to_json(const ReleaseManifest& manifest) {
  return write_release_record(manifest, kManifestFields);
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<Sha256Sums> parse_sha256sums(std::string_view text) {
  Sha256Sums sums;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // For a last line with no newline, end is npos, so line takes the whole remainder and rest
    // becomes empty, which ends the loop; a final "\n" also leaves rest empty, so it adds no extra
    // empty line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_ascii_space(line).empty()) continue;
    // For a line made of 64 lowercase hex digits, then a blank, then "*", then "app.tar.gz", the
    // name is taken from index 66 on; size > 66 makes sure the name has at least one character,
    // and upper-case hex fails is_sha256_hex.
    const bool formed = line.size() > 66 && is_sha256_hex(line.substr(0, 64)) && line[64] == ' ' &&
                        (line[65] == ' ' || line[65] == '*') && is_checksum_file_name(line.substr(66));
    if (!formed) return AppError(fmt::format("malformed SHA256SUMS line {}", escape_control_chars(line)));
    const std::string name(line.substr(66));
    if (sums.contains(name)) return AppError(fmt::format("SHA256SUMS lists {} twice", name));
    sums.emplace(name, std::string(line.substr(0, 64)));
  }
  return sums;
}

std::optional<std::string> sha256sums_lookup(const Sha256Sums& sums, std::string_view file) {
  // The transparent std::less<> comparator lets find take the string_view without building a
  // std::string.
  const auto it = sums.find(file);
  if (it == sums.end()) return std::nullopt;
  return it->second;
}

}  // namespace qh
