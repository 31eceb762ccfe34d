/*
 * Exercises the saved-connection store for remote project hosts: field validation, endpoint
 * comparison, saving with a cap and update-by-id rules, lookup by ID or label, pending-request
 * receipts that block removal, and the checks on the storage file itself. Each test builds hosts
 * with host_of, which gives every host a fresh ID, and works in its own temporary data home, where
 * the first list, save or open creates the store. Some tests open the store directly and insert
 * rows with sqlite_exec to reach states the public calls cannot produce, such as a pending request
 * or a host body with an unknown key.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/random.h"
#include "remote/remote_hosts.h"
#include "remote/remote_json.h"
#include "store/sqlite_db.h"
#include "store/statement.h"
#include "support/sql_text.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Every call draws a new uuid_v4, so two hosts made with the same label and endpoint still differ
// by ID. The parameters list the workspace before the binary, but the RemoteHost initialiser takes
// the binary before the workspace.
RemoteHost host_of(std::string label, std::string ssh = "build-box", std::string ws = "/srv/shop",
                   std::string binary = "quillhart") {
  return RemoteHost{uuid_v4(), std::move(label), std::move(ssh), std::move(binary), std::move(ws)};
}

// Maps success to the marker "<ok>" so one string comparison checks both accepted and refused
// cases; error() is read only when the status failed.
std::string hosts_error_of(const Status& s) { return s.ok() ? "<ok>" : s.error().to_string(); }

// Each case changes one copy of a valid host and compares the single error remote_host_validate
// reports. The case that breaks both the ID and the label expects the identity error, which shows
// the ID is checked first.
TEST(RemoteHosts, ValidationRulesInOrder) {
  struct Case {
    RemoteHost host;
    std::string error;
  };
  // Takes any callable that edits a fresh valid host labelled "lab" and returns the edited copy,
  // so the case table below stays a plain list of values.
  auto with = [](auto change) {
    RemoteHost h = host_of("lab");
    change(h);
    return h;
  };
  // Boundaries traced here: a 120-byte label passes and 121 fails; blank or tab-holding labels
  // fail; padding around the SSH host is accepted; a 257-byte SSH host is too long; a bare
  // executable name must be exactly "quillhart"; a newline and a DEL byte give different messages.
  const std::vector<Case> cases = {
      {with([](RemoteHost&) {}), "<ok>"},
      {with([](RemoteHost& h) { h.id = "{" + uuid_v4() + "}"; }), "<ok>"},
      {with([](RemoteHost& h) { h.id = "x"; h.label = ""; }), "Invalid remote host identity: "},
      {with([](RemoteHost& h) { h.label = std::string(120, 'l'); }), "<ok>"},
      {with([](RemoteHost& h) { h.label = std::string(121, 'l'); }), "Use a host label of 1\u2013120 bytes"},
      {with([](RemoteHost& h) { h.label = "   "; }), "Use a host label of 1\u2013120 bytes"},
      {with([](RemoteHost& h) { h.label = "a\tb"; }), "Use a host label of 1\u2013120 bytes"},
      {with([](RemoteHost& h) { h.ssh_host = "-oProxyCommand=x"; }),
       "SSH host must not start with '-' (looks like an option)"},
      {with([](RemoteHost& h) { h.ssh_host = "build box"; }),
       "SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets"},
      {with([](RemoteHost& h) { h.ssh_host = "  dev@[::1]  "; }), "<ok>"},
      {with([](RemoteHost& h) { h.ssh_host = ""; }), "SSH host must not be empty"},
      {with([](RemoteHost& h) { h.ssh_host = std::string(257, 'h'); }), "SSH host is too long"},
      {with([](RemoteHost& h) { h.binary = "/opt/bin/quillhart"; }), "<ok>"},
      {with([](RemoteHost& h) { h.binary = "bin/quillhart"; }), "Remote executable must be quillhart or an absolute path"},
      {with([](RemoteHost& h) { h.binary = ""; }), "Remote executable must be quillhart or an absolute path"},
      {with([](RemoteHost& h) { h.binary = "quillhart2"; }), "Remote executable must be quillhart or an absolute path"},
      {with([](RemoteHost& h) { h.binary = "/a\nb"; }), "remote command must be a single line"},
      {with([](RemoteHost& h) { h.binary = "/a\x7f" "b"; }), "Invalid remote executable path"},
      {with([](RemoteHost& h) { h.binary = "/" + std::string(4096, 'b'); }), "Invalid remote executable path"},
      {with([](RemoteHost& h) { h.workspace = "srv"; }),
       "Remote project must be an absolute path without control characters"},
      {with([](RemoteHost& h) { h.workspace = "/srv/\x1b"; }),
       "Remote project must be an absolute path without control characters"},
  };
  // Indexed loop so each failure message can name the case that broke.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string got = hosts_error_of(remote_host_validate(cases[i].host));
    // An expected text ending in ": " is only a prefix, because the identity error goes on with
    // detail this table does not fix; rfind(prefix, 0) == 0 tests that the result starts with it.
    if (cases[i].error.ends_with(": ")) {
      EXPECT_EQ(got.rfind(cases[i].error, 0), 0u) << "case " << i << ": " << got;
    } else {
      EXPECT_EQ(got, cases[i].error) << "case " << i;
    }
  }
}

// Endpoints are equal when the project paths differ only by a trailing slash, a doubled slash or
// "."; a ".." segment is not resolved away. The SSH host is compared case-sensitively, the
// executable counts as part of the endpoint, and the label does not.
TEST(RemoteHosts, EndpointEquality) {
  const RemoteHost a = host_of("a", "build-box", "/srv/app");
  for (const char* same : {"/srv/app/", "/srv//app", "/srv/./app"}) {
    EXPECT_TRUE(remote_host_same_endpoint(a, host_of("b", "build-box", same))) << same;
  }
  EXPECT_FALSE(remote_host_same_endpoint(a, host_of("a", "build-box", "/srv/x/../app")));
  EXPECT_FALSE(remote_host_same_endpoint(a, host_of("a", "Build-box", "/srv/app")));
  EXPECT_FALSE(remote_host_same_endpoint(a, host_of("a", "build-box", "/srv/app", "/opt/quillhart")));
}

// Thirty-two distinct endpoints fill the store, and a thirty-third is refused. Hosts 0 and 1 share
// the label "twin" so a lookup by that label is ambiguous.
TEST(RemoteHosts, SaveListLookupAndLimits) {
  test::TempDir tmp;
  const fs::path home = tmp / "qh";
  EXPECT_TRUE(remote_hosts_list(home).value().empty());
  std::vector<RemoteHost> saved;
  for (int i = 0; i < 32; ++i) {
    RemoteHost h = host_of(i < 2 ? "twin" : "h" + std::to_string(i), "box", "/srv/p" + std::to_string(i));
    ASSERT_TRUE(remote_host_save(home, h).ok()) << i;
    saved.push_back(h);
  }
  EXPECT_EQ(hosts_error_of(remote_host_save(home, host_of("one-more", "box", "/srv/other"))),
            "At most 32 remote project connections can be saved");
  // A new label for a saved id is an update, not a new connection.
  RemoteHost renamed = saved[5];
  // The store already holds 32 entries, yet this save succeeds because the ID is already saved, so
  // the count does not grow.
  renamed.label = "renamed";
  EXPECT_TRUE(remote_host_save(home, renamed).ok());
  // Keeping the ID but changing the workspace is refused rather than treated as an update.
  RemoteHost moved = saved[5];
  moved.workspace = "/elsewhere";
  EXPECT_EQ(hosts_error_of(remote_host_save(home, moved)),
            "A saved connection\u2019s endpoint cannot change; its request receipts belong to that SSH host and project");

  // The listing is ordered by ID, not by insertion order or label.
  auto listed = remote_hosts_list(home).value();
  ASSERT_EQ(listed.size(), 32u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](auto& x, auto& y) { return x.id < y.id; }));
  // Lookup accepts either an exact ID or an exact label; label matching is case-sensitive, so
  // "Renamed" finds nothing.
  EXPECT_EQ(remote_host_lookup(home, "renamed").value().id, saved[5].id);
  EXPECT_EQ(remote_host_lookup(home, saved[0].id).value().label, "twin");
  EXPECT_EQ(remote_host_lookup(home, "twin").error().to_string(),
            "Several connections share this label; choose its full ID");
  EXPECT_EQ(remote_host_lookup(home, "Renamed").error().to_string(),
            "Remote connection not found; use quillhart remote hosts");
  // A label equal to another connection's id makes that id ambiguous.
  RemoteHost shadow = saved[7];
  // saved[7] now carries saved[8]'s ID as its label, so that ID matches two connections and the
  // lookup below fails.
  shadow.label = saved[8].id;
  ASSERT_TRUE(remote_host_save(home, shadow).ok());
  EXPECT_FALSE(remote_host_lookup(home, saved[8].id).ok());

  // Duplicate endpoints, whatever the label; a trailing "/" is the same path.
  test::TempDir tmp2;
  // A separate empty home keeps the 32-entry cap reached above from deciding these saves.
  const fs::path home2 = tmp2 / "qh";
  ASSERT_TRUE(remote_host_save(home2, host_of("x", "box", "/srv/app")).ok());
  EXPECT_EQ(hosts_error_of(remote_host_save(home2, host_of("y", "box", "/srv/app/"))),
            "This SSH project connection is already saved; use its existing identity and receipts");
  // Same SSH host and project but a different executable is a different endpoint, so this save is
  // accepted.
  EXPECT_TRUE(remote_host_save(home2, host_of("y", "box", "/srv/app", "/opt/quillhart")).ok());
}

// Pending rows are inserted directly with values in the order request ID, host ID, action, digest.
// The listing returns them in the order they were inserted here, with b's row before a's, although
// a was saved first.
TEST(RemoteHosts, ReceiptsBlockRemovalAndListInOrder) {
  test::TempDir tmp;
  const fs::path home = tmp / "qh";
  RemoteHost a = host_of("a", "box", "/a");
  RemoteHost b = host_of("b", "box", "/b");
  ASSERT_TRUE(remote_host_save(home, a).ok());
  ASSERT_TRUE(remote_host_save(home, b).ok());
  const std::string r1 = uuid_v4(), r2 = uuid_v4();
  {
    // Scoped so this connection closes before the calls below open the store by path.
    auto store = remote_hosts_open(home).value();
    ASSERT_TRUE(sqlite_exec(store.db.get(), "INSERT INTO pending_requests VALUES('" + r1 + "','" + b.id +
                                                "','stop','d1'),('" + r2 + "','" + a.id + "','send','d2')")
                    .ok());
    EXPECT_EQ(pending_request_count(store.db.get(), b.id).value(), 1);
  }
  EXPECT_EQ(pending_requests_list(home).value(),
            (std::vector<PendingRemoteRequest>{{b.id, r1, "stop"}, {a.id, r2, "send"}}));
  // Removal by the label "b" is refused while a pending row names b, and both hosts remain.
  EXPECT_EQ(hosts_error_of(remote_host_remove(home, "b")), "Resolve this connection\u2019s unconfirmed requests before removing it");
  EXPECT_EQ(remote_hosts_list(home).value().size(), 2u);
  // Dropping another connection's receipt drops nothing; an unknown one is no error.
  EXPECT_TRUE(pending_request_delete(home, a.id, r1).ok());
  EXPECT_TRUE(pending_request_delete(home, b.id, uuid_v4()).ok());
  EXPECT_EQ(pending_requests_list(home).value().size(), 2u);
  // A request ID that is not a valid UUID is an error, unlike a well-formed ID that matches no
  // row.
  EXPECT_FALSE(pending_request_delete(home, b.id, "not-a-uuid").ok());
  // Once b's only receipt is gone, removing b goes through.
  EXPECT_TRUE(pending_request_delete(home, b.id, r1).ok());
  EXPECT_TRUE(remote_host_remove(home, "b").ok());
  EXPECT_EQ(remote_hosts_list(home).value().size(), 1u);
}

TEST(RemoteHosts, StoreRefusalsAndRepairs) {
  test::TempDir tmp;
  // A data home that is a symbolic link.
  const fs::path real = tmp / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, tmp / "linked");
  // A data home reached through a symbolic link is refused, even though its target is a real
  // directory.
  EXPECT_EQ(remote_hosts_list(tmp / "linked").error().to_string(), "Remote storage must be a real directory");

  const fs::path home = tmp / "qh";
  ASSERT_TRUE(remote_hosts_list(home).ok());
  const fs::path file = home / "remote-hosts.sqlite3";
  // A newly created store file is readable and writable by its owner only.
  EXPECT_EQ(test::file_mode(file), 0600u);
  // Too open: reset, not refused.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // A store file that is too open is chmod-ed back to 0600 on the next open, and the call still
  // succeeds.
  ASSERT_TRUE(remote_hosts_list(home).ok());
  EXPECT_EQ(test::file_mode(file), 0600u);
  // A second hard link.
  ASSERT_EQ(::link(file.c_str(), (tmp / "other-name").c_str()), 0);
  EXPECT_EQ(remote_hosts_list(home).error().to_string(), "Remote storage must be a private regular file");
  // Removing the extra link restores a link count of 1, and the store opens again.
  ASSERT_EQ(::unlink((tmp / "other-name").c_str()), 0);
  ASSERT_TRUE(remote_hosts_list(home).ok());
  // Someone else's file (only root can make one).
  if (::geteuid() == 0) {
    // Handing the file to another user makes it refused; it is then given back to root, the user
    // this branch runs as.
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
    EXPECT_EQ(remote_hosts_list(home).error().to_string(), "Remote storage must be a private regular file");
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  }
  // A body with a key too many fails every listing and lookup.
  {
    // A row written through SQL skips validation, and its body has the extra key "more". That one
    // row makes the whole read fail, including a lookup by its own label "l".
    auto store = remote_hosts_open(home).value();
    ASSERT_TRUE(sqlite_exec(store.db.get(),
                            R"(INSERT INTO hosts VALUES('x','{"id":"x","label":"l","sshHost":"h","binary":"quillhart","workspace":"/w","more":1}'))")
                    .ok());
  }
  EXPECT_FALSE(remote_hosts_list(home).ok());
  EXPECT_FALSE(remote_host_lookup(home, "l").ok());
}

}  // namespace
}  // namespace qh
