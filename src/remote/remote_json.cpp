#include "remote/remote_json.h"

#include <nlohmann/json.hpp>

#include "json/path_text.h"
#include "json/strict_reader.h"

namespace qh {

void remote_host_to_json(const RemoteHost& host, JsonWriter& w) {
  auto workspace = path_to_json_text(host.workspace);
  if (!workspace.ok()) {
    w.fail(std::move(workspace).error());
    return;
  }
  w.begin_object()
      .member("id", host.id)
      .member("label", host.label)
      .member("sshHost", host.ssh_host)
      .member("binary", host.binary)
      .member("workspace", workspace.value())
      .end_object();
}

Result<std::string> remote_host_body(const RemoteHost& host) {
  JsonWriter w;
  remote_host_to_json(host, w);
  return std::move(w).finish();
}

Result<RemoteHost> remote_host_from_body(std::string_view body) {
  QH_TRY_ASSIGN(value, json_parse_strict(body));
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct RemoteHost"));
  RemoteHost host;
  QH_TRY_ASSIGN(id, r.required<std::string>("id"));
  QH_TRY_ASSIGN(label, r.required<std::string>("label"));
  QH_TRY_ASSIGN(ssh_host, r.required<std::string>("sshHost"));
  QH_TRY_ASSIGN(binary, r.required<std::string>("binary"));
  QH_TRY_ASSIGN(workspace, r.required<std::string>("workspace"));
  QH_TRY_STATUS(r.finish());
  host.id = std::move(id);
  host.label = std::move(label);
  host.ssh_host = std::move(ssh_host);
  host.binary = std::move(binary);
  host.workspace = std::move(workspace);
  return host;
}

}  // namespace qh
