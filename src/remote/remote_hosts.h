#pragma once
// Saved SSH project connections and the local receipts of remote changes
// whose outcome is not confirmed yet, in `remote-hosts.sqlite3` directly in
// the data home. The desktop application shares the file: its two tables,
// their statements and the JSON body of a connection are a fixed format.
//
// Every operation but pending_request_count opens the store itself and
// closes it before it returns.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "remote/remote_host.h"
#include "store/private_store.h"

struct sqlite3;

namespace qh {

inline constexpr std::string_view kRemoteHostsFile = "remote-hosts.sqlite3";
// The most connections one data home saves.
inline constexpr size_t kRemoteHostLimit = 32;

// A private store of remote control (the saved connections here, the host's
// request receipts in the daemon directory): the directory made with 0700
// when missing and required to be a real directory ("Remote storage must be
// a real directory"), the file 0600, regular, one link, this user's ("Remote
// storage must be a private regular file"), synchronous=FULL.
Result<PrivateStore> remote_private_store_open(const std::filesystem::path& dir, std::string_view file_name);

// The connections store of a data home, with its schema in place.
Result<PrivateStore> remote_hosts_open(const std::filesystem::path& data_home);

// The first rule the connection breaks: its identity, label, SSH
// destination, executable, then workspace.
Status remote_host_validate(const RemoteHost& host);
// Same SSH destination and executable (bytes) and the same workspace path
// (component by component). The label is no part of it.
bool remote_host_same_endpoint(const RemoteHost& a, const RemoteHost& b);

// Every saved connection, ordered by id; one unreadable body fails all.
Result<std::vector<RemoteHost>> remote_hosts_list(const std::filesystem::path& data_home);
// The one connection whose id or label is exactly `text`.
Result<RemoteHost> remote_host_lookup(const std::filesystem::path& data_home, std::string_view text);
// Saves a validated connection (a new one, or a new label for an existing
// id whose endpoint is unchanged).
Status remote_host_save(const std::filesystem::path& data_home, const RemoteHost& host);
// Forgets the connection `text` names, unless it has receipts.
Status remote_host_remove(const std::filesystem::path& data_home, std::string_view text);

// One local receipt.
struct PendingRemoteRequest {
  std::string host_id;
  std::string request_id;
  std::string action;
  bool operator==(const PendingRemoteRequest&) const = default;
};

// Every receipt, oldest first.
Result<std::vector<PendingRemoteRequest>> pending_requests_list(const std::filesystem::path& data_home);
// The receipts of one connection, on a connection the caller holds (inside
// its transaction).
Result<int64_t> pending_request_count(sqlite3* db, std::string_view host_id);
// Drops one receipt; one that does not exist is no error.
Status pending_request_delete(const std::filesystem::path& data_home, std::string_view host_id,
                              std::string_view request_id);

}  // namespace qh
