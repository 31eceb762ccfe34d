#pragma once

#include "json/writer.h"
#include "remote/remote_host.h"

namespace qh {

// Writes the connection in its declared order; a workspace path that is not
// UTF-8 fails the writer.
void remote_host_to_json(const RemoteHost& host, JsonWriter& w);

}  // namespace qh
