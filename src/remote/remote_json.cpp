#include "remote/remote_json.h"

#include "json/path_text.h"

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

}  // namespace qh
