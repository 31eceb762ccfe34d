#pragma once
// Which tenant created a resource (a maintenance job) through the MCP
// server, so that one tenant's job tools never act on another's jobs. A job
// without an owner row belongs to the local owner tenant.

#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp_server/auth/auth_store.h"

namespace qh {

// Records the job's owner unless it has one already (the first stays).
Status auth_store_record_job_owner(const AuthStore& store, std::string_view job_id, std::string_view tenant_id);
// The job's owner: "local" without a store or without a row; a failure
// reads "auth store unavailable: {}" with the database error.
Result<std::string> auth_store_job_owner(const AuthStore* store, std::string_view job_id);

}  // namespace qh
