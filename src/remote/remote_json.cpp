/*
 * Maps RemoteHost to and from JSON through one field table shared by writer and reader, so both
 * use the same keys in the same order. Four members are plain strings; the workspace uses its own
 * codec, written as path text and read back from a required string. Reading parses strictly and
 * refuses unknown keys.
 */
#include "remote/remote_json.h"

#include <nlohmann/json.hpp>

#include "json/path_text.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"

namespace qh {

namespace {

// The workspace as its text; a path that is not UTF-8 fails the writer.
struct RemoteWorkspaceJson {
  // On failure it marks the writer failed but still writes an empty string, so the object stays
  // balanced; the error comes out when the writer is finished.
  static void write(JsonWriter& w, const std::filesystem::path& path) {
    auto text = path_to_json_text(path);
    if (!text.ok()) {
      w.fail(std::move(text).error());
      w.value(std::string_view());
      return;
    }
    w.value(*text);
  }
  // Any string becomes a path here; being absolute is checked only by remote_host_validate.
  static Result<std::filesystem::path> read_field(ObjectReader& r, std::string_view key) {
    QH_TRY_ASSIGN(text, r.required<std::string>(key));
    return std::filesystem::path(std::move(text));
  }
};

constexpr JsonField<RemoteHost> kRemoteHostFields[] = {
    json_field<&RemoteHost::id>("id"),
    json_field<&RemoteHost::label>("label"),
    json_field<&RemoteHost::ssh_host>("sshHost"),
    json_field<&RemoteHost::binary>("binary"),
    json_field<&RemoteHost::workspace, RemoteWorkspaceJson>("workspace"),
};

}  // namespace

void remote_host_to_json(const RemoteHost& host, JsonWriter& w) { json_write_record(w, host, kRemoteHostFields); }

Result<std::string> remote_host_body(const RemoteHost& host) {
  JsonWriter w;
  remote_host_to_json(host, w);
  return std::move(w).finish();
}

Result<RemoteHost> remote_host_from_body(std::string_view body) {
  QH_TRY_ASSIGN(value, json_parse_strict(body));
  return json_read_record(value, "struct RemoteHost", kRemoteHostFields, JsonUnknownKeys::Refuse);
}

}  // namespace qh
