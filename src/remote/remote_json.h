#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/writer.h"
#include "remote/remote_host.h"

namespace qh {

// Writes the connection in its declared order; a workspace path that is not
// UTF-8 fails the writer.
void remote_host_to_json(const RemoteHost& host, JsonWriter& w);

// The compact JSON body a connection is stored as, and its strict reading:
// exactly the five keys, each a string.
Result<std::string> remote_host_body(const RemoteHost& host);
Result<RemoteHost> remote_host_from_body(std::string_view body);

}  // namespace qh
