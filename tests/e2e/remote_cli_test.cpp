// `quillhart remote ...` through the real binary on a client sandbox,
// reaching a host sandbox whose real daemon the remote helper starts: first
// through the ssh stand-in of tests/fixtures/remote, then (RemoteCliSshd)
// through /usr/bin/ssh and a real OpenSSH server on loopback.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/random.h"
#include "support/build_paths.h"
#include "support/pty_sessions.h"
#include "support/remote_sandbox.h"
#include "support/sshd_server.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class RemoteCli : public ::testing::Test {
 protected:
  RemoteSandbox rs;

  // A missing log file reads as an empty string, because the stream simply fails.
  std::string log_text() const {
    std::ifstream in(rs.project() / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The client's unconfirmed receipts, as a JSON array.
  json pending() {
    RunResult r = rs.remote({"pending"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
  }
  // A shell session made with `remote new`: the reply confirms a running
  // shell in the project under the request the command announced.
  std::string new_session() {
    RunResult created = rs.remote({"new", "lab"});
    EXPECT_EQ(created.exit_code, 0) << created.err;
    const json reply = json::parse(created.out);
    // The reply's id must equal the request id the command announced on stderr.
    EXPECT_EQ(reply.at("id"), remote_announced_request(created));
    EXPECT_FALSE(reply.at("uncertain"));
    EXPECT_EQ(reply.at("result").at("target"), json({{"kind", "shell"}}));
    EXPECT_EQ(reply.at("result").at("cwd"), rs.project().string());
    const std::string session = reply.at("result").at("id").get<std::string>();
    EXPECT_TRUE(rs.host().info(session).state.is_live());
    return session;
  }
  // A `send` of a line that appends "typed" to the project's log, whose
  // reply is lost: the command fails naming its request as uncertain, the
  // line ran on the host and the receipt is kept. The run, for what ssh said.
  RunResult send_reply_lost(const std::string& session, const std::map<std::string, std::string>& env = {}) {
    RunResult lost = rs.remote({"send", "lab", session}, typed_line(), env);
    EXPECT_EQ(lost.exit_code, 1);
    const std::string id = remote_announced_request(lost);
    // 36 is the length of a UUID in text form.
    EXPECT_EQ(id.size(), 36u) << lost.err;
    EXPECT_NE(lost.err.find("quillhart: Remote connection failed; mutation outcome may be uncertain. Query request " + id +
                            " before retrying"),
              std::string::npos)
        << lost.err;
    // The line runs on the host after the send returns, so the log is polled rather than read
    // once.
    EXPECT_TRUE(wait_for([&] { return log_text() == "typed\n"; })) << log_text();
    const json receipts = pending();
    EXPECT_EQ(receipts.size(), 1u);
    // The guard keeps at(0) from throwing when the size check above has already failed.
    if (receipts.size() == 1) {
      EXPECT_EQ(receipts.at(0).at("requestId"), id);
      EXPECT_EQ(receipts.at(0).at("action"), "send");
    }
    return lost;
  }
  // The retry of that send with its request id: the recorded reply comes
  // back, the receipt goes and the line is not typed again (the next line
  // follows it directly in the log).
  void expect_retry_recalled(const std::string& session, const std::string& id) {
    // Same input and same request id as the lost send.
    RunResult retry = rs.remote({"send", "lab", session, "--request-id", id}, typed_line());
    ASSERT_EQ(retry.exit_code, 0) << retry.err;
    const json reply = json::parse(retry.out);
    EXPECT_EQ(reply.at("id"), id);
    EXPECT_EQ(reply.at("result"), json({{"accepted", true}}));
    // A recalled reply clears its receipt.
    EXPECT_EQ(pending(), json::array());
    // A second, new line. The log must then read exactly "typed\nafter\n", which proves the retry
    // did not type its line again.
    rs.remote({"send", "lab", session}, "echo after >> " + (rs.project() / "log").string() + "\n");
    ASSERT_TRUE(wait_for([&] { return log_text().find("after") != std::string::npos; }));
    EXPECT_EQ(log_text(), "typed\nafter\n");
  }
  std::string typed_line() const { return "echo typed >> " + (rs.project() / "log").string() + "\n"; }
  bool wait_output(const std::string& session, const std::string& text) {
    return wait_for([&] {
      RunResult r = rs.remote({"read", "lab", session, "--from", "0"});
      // Reads all output from offset 0 on each poll, joining the chunks, until the text appears.
      return r.exit_code == 0 && remote_chunks_text(json::parse(r.out).at("result")).find(text) != std::string::npos;
    });
  }
};

TEST_F(RemoteCli, SavedConnections) {
  EXPECT_EQ(rs.remote({"hosts"}).out, "[]\n");
  EXPECT_EQ(rs.remote({"pending"}).out, "[]\n");
  RunResult added = rs.remote({"add", "lab", "build-box", "/srv/shop"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const json host = json::parse(added.out);
  // The exact printed layout. Without --binary, the binary defaults to "quillhart".
  EXPECT_EQ(added.out, "{\n  \"id\": \"" + host.at("id").get<std::string>() +
                           "\",\n  \"label\": \"lab\",\n  \"sshHost\": \"build-box\",\n  \"binary\": \"quillhart\",\n"
                           "  \"workspace\": \"/srv/shop\"\n}\n");
  EXPECT_EQ(json::parse(rs.remote({"hosts"}).out), json::array({host}));
  // The saved-connections database is kept owner-only.
  EXPECT_EQ(test::file_mode(rs.client().data_home() / "remote-hosts.sqlite3"), 0600u);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A trailing slash on the project still counts as the same connection. A host after "--" that
  // starts with '-' is refused. A relative --binary or project path is refused. An unknown label
  // is refused by remove and sessions.
  const std::vector<Case> refused = {
      {{"add", "again", "build-box", "/srv/shop/"},
       "This SSH project connection is already saved; use its existing identity and receipts"},
      {{"add", "x", "--", "-oProxyCommand=evil", "/srv/shop"}, "SSH host must not start with '-' (looks like an option)"},
      {{"add", "x", "box", "/srv/a", "--binary", "bin/quillhart"},
       "Remote executable must be quillhart or an absolute path"},
      {{"add", "x", "box", "srv"}, "Remote project must be an absolute path without control characters"},
      {{"remove", "nobody"}, "Remote connection not found; use quillhart remote hosts"},
      {{"sessions", "nobody"}, "Remote connection not found; use quillhart remote hosts"},
  };
  for (const Case& c : refused) {
    RunResult r = rs.remote(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.err, "quillhart: " + c.err + "\n");
    // Every refusal exits 1 and prints nothing on stdout.
    EXPECT_EQ(r.out, "");
  }
  // resolve of a receipt that does not exist passes silently.
  RunResult resolved = rs.remote({"resolve", "lab", uuid_v4(), "--i-checked-remote"});
  EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
  EXPECT_EQ(resolved.out, "");
  RunResult removed = rs.remote({"remove", "lab"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(rs.remote({"hosts"}).out, "[]\n");
}

TEST_F(RemoteCli, SessionsNewSendReadStopOverSsh) {
  rs.add_lab();
  const fs::path ssh_log = rs.client().dir() / "ssh-args";
  rs.client().env["QH_SSH_STANDIN_LOG"] = ssh_log.string();

  RunResult listed = rs.remote({"sessions", "lab"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.err, "");  // reads announce no request
  json empty = json::parse(listed.out);
  EXPECT_EQ(empty.at("result"), json::array());
  // Reads still print a reply object that begins with an id.
  EXPECT_EQ(listed.out.substr(0, 10), "{\n  \"id\": ");

  const std::string session = new_session();

  // The shell must expand $((40+2)). Finding "hi-from-42" therefore proves the line ran, not
  // merely that the input was echoed back.
  RunResult sent = rs.remote({"send", "lab", session}, "echo hi-from-$((40+2))\n");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(json::parse(sent.out).at("result"), json({{"accepted", true}}));
  EXPECT_TRUE(wait_output(session, "hi-from-42"));

  // 90 columns by 20 rows. stty size prints rows first, hence "20 90".
  RunResult resized = rs.remote({"resize", "lab", session, "90", "20"});
  ASSERT_EQ(resized.exit_code, 0) << resized.err;
  rs.remote({"send", "lab", session}, "stty size\n");
  EXPECT_TRUE(wait_output(session, "20 90"));

  RunResult stopped = rs.remote({"stop", "lab", session});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_FALSE(rs.host().info(session).state.is_live());
  // Successful changes leave no receipt behind.
  EXPECT_EQ(pending(), json::array());

  // Every call: the fixed options, "--", the destination, and the quoted
  // executable's helper as one argument.
  std::ifstream in(ssh_log);
  std::vector<std::string> call;
  // Only the first logged call is read, up to its "--end" marker.
  for (std::string line; std::getline(in, line) && line != "--end";) call.push_back(line);
  const std::vector<std::string> expected = {
      "-T", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "ClearAllForwardings=yes", "-o",
      "PermitLocalCommand=no", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=5", "-o",
      "ServerAliveCountMax=2", "--", "build-box", "'" + std::string(qh::test::quillhart_binary()) + "' remote helper"};
  EXPECT_EQ(call, expected);
}

TEST_F(RemoteCli, LostReplyKeepsTheReceiptAndTheRetryIsNotRepeated) {
  rs.add_lab();
  const std::string session = new_session();
  RunResult lost = send_reply_lost(session, {{"QH_SSH_STANDIN_MODE", "lost-reply"}});
  const std::string id = remote_announced_request(lost);
  ASSERT_EQ(id.size(), 36u) << lost.err;
  // What ssh said on stderr follows the retry advice.
  EXPECT_NE(lost.err.find("Query request " + id + " before retrying: client_loop: send disconnect: Broken pipe"),
            std::string::npos)
      << lost.err;
  const json receipts = pending();
  ASSERT_EQ(receipts.size(), 1u);
  // The exact pending layout: hostId, requestId, action.
  EXPECT_EQ(rs.remote({"pending"}).out, "[\n  {\n    \"hostId\": " + receipts.at(0).at("hostId").dump() +
                                          ",\n    \"requestId\": \"" + id + "\",\n    \"action\": \"send\"\n  }\n]\n");

  // Another change waits; reads still work; the connection cannot go.
  RunResult blocked = rs.remote({"stop", "lab", session});
  // Text may precede the error on stderr, so the comparison starts at "quillhart: ".
  EXPECT_EQ(blocked.err.substr(blocked.err.find("quillhart: ")),
            "quillhart: Check or explicitly resolve this connection\u2019s unconfirmed request before issuing another "
            "action\n");
  // Reads still run while a receipt is pending.
  EXPECT_EQ(rs.remote({"sessions", "lab"}).exit_code, 0);
  EXPECT_EQ(rs.remote({"remove", "lab"}).err,
            "quillhart: Resolve this connection\u2019s unconfirmed requests before removing it\n");
  // The id with another action is refused before anything is sent.
  RunResult reused = rs.remote({"stop", "lab", session, "--request-id", id});
  EXPECT_NE(reused.err.find("Pending request identity belongs to a different remote action"), std::string::npos);

  // The retry recalls the recorded reply; the line is not typed again.
  expect_retry_recalled(session, id);
}

TEST_F(RemoteCli, StatusClearsAReceiptAndFailedSshKeepsIt) {
  rs.add_lab();
  const std::string session = new_session();
  // An empty stdin, because stop takes no input.
  RunResult lost = rs.remote({"stop", "lab", session}, "", {{"QH_SSH_STANDIN_MODE", "lost-reply"}});
  EXPECT_EQ(lost.exit_code, 1);
  const std::string id = remote_announced_request(lost);
  ASSERT_EQ(pending().size(), 1u);
  // status fetches the host's remembered reply for that id. It reports uncertain false and clears
  // the receipt.
  RunResult status = rs.remote({"status", "lab", id});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.err, "");
  const json reply = json::parse(status.out);
  EXPECT_FALSE(reply.at("uncertain"));
  EXPECT_EQ(reply.at("result").at("id"), id);
  EXPECT_EQ(reply.at("result").at("result"), json({{"accepted", true}}));
  EXPECT_EQ(pending(), json::array());

  // ssh itself fails (exit 255): the receipt stays, whatever was said.
  RunResult refused = rs.remote({"resume", "lab", session}, "", {{"QH_SSH_STANDIN_MODE", "refuse"}});
  EXPECT_EQ(refused.exit_code, 1);
  const std::string refused_id = remote_announced_request(refused);
  EXPECT_NE(refused.err.find("Query request " + refused_id +
                             " before retrying: ssh: connect to host build-box port 22: Connection refused"),
            std::string::npos)
      << refused.err;
  ASSERT_EQ(pending().size(), 1u);
  // The host never heard of it: status says so and the receipt stays.
  RunResult unknown = rs.remote({"status", "lab", refused_id});
  EXPECT_EQ(unknown.exit_code, 0) << unknown.err;
  EXPECT_TRUE(json::parse(unknown.out).at("result").at("uncertain"));
  EXPECT_EQ(pending().size(), 1u);
  RunResult resolved = rs.remote({"resolve", "lab", refused_id, "--i-checked-remote"});
  EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
  EXPECT_EQ(pending(), json::array());
}

TEST_F(RemoteCli, SendInputLimit) {
  rs.add_lab();
  const std::string session = new_session();
  // 65,536 bytes pass (comment lines the shell reads and ignores).
  std::string input;
  while (input.size() < 65'536) input += "#" + std::string(98, 'a') + "\n";
  input.resize(65'535);
  input += "\n";
  RunResult exact = rs.remote({"send", "lab", session}, input);
  EXPECT_EQ(exact.exit_code, 0) << exact.err;
  // One more fails before the connection is even looked up.
  RunResult over = rs.remote({"send", "nobody", session}, input + "x");
  EXPECT_EQ(over.exit_code, 1);
  EXPECT_EQ(over.err, "quillhart: Remote input is limited to 64 KiB\n");
  // An endless input is refused as soon as it passes the limit.
  RunOptions endless;
  endless.program = "/bin/sh";
  endless.args = {"-c", "yes | '" + std::string(qh::test::quillhart_binary()) + "' remote send lab " + session};
  endless.env = rs.client().env;
  endless.timeout = std::chrono::seconds(60);
  RunResult yes = run_process(endless);
  // Not timing out shows the input is refused once it passes the limit, not read to the end.
  EXPECT_FALSE(yes.timed_out);
  EXPECT_EQ(yes.err, "quillhart: Remote input is limited to 64 KiB\n");
  // A refused input leaves no receipt.
  EXPECT_EQ(pending(), json::array());
}

TEST_F(RemoteCli, RepliesThatConfirmNothing) {
  // The fake helper answers with the QH_FAKE_REPLY text instead of a real helper's reply.
  const std::string fake = (fixtures_dir() / "remote" / "fake-helper").string();
  RunResult added = rs.remote({"add", "fake", "build-box", "/srv/fake", "--binary", fake});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  // A random session id is enough, since the fake helper decides the reply.
  const std::string session = uuid_v4();
  struct Case {
    std::string reply;
    std::string err;
    bool receipt_kept;
  };
  // Two replies on one line, or an unknown field, make the reply invalid. A reply carrying a fixed
  // id gives the different-identity error. A reported error keeps the receipt only when it is
  // marked uncertain.
  const std::vector<Case> cases = {
      {R"({"id":"@ID@","result":null,"error":null,"uncertain":false})" "\n" R"({"id":"@ID@"})",
       "Remote helper returned an invalid reply; query the same request ID before retrying a mutation", true},
      {R"({"id":"@ID@","result":null,"error":null,"uncertain":false,"extra":1})",
       "Remote helper returned an invalid reply; query the same request ID before retrying a mutation", true},
      {R"({"id":"00000000-0000-4000-8000-000000000000","result":null,"error":null,"uncertain":false})",
       "Remote response has a different request identity", true},
      {R"({"id":"@ID@","result":null,"error":"Session is unavailable in this remote project","uncertain":true})",
       "Remote action did not confirm success; inspect its receipt above", true},
      {R"({"id":"@ID@","result":null,"error":"Terminal size must be between 1 and 1000","uncertain":false})",
       "Remote action did not confirm success; inspect its receipt above", false},
  };
  for (const Case& c : cases) {
    RunResult r = rs.remote({"stop", "fake", session}, "", {{"QH_FAKE_REPLY", c.reply}});
    EXPECT_EQ(r.exit_code, 1);
    const std::string id = remote_announced_request(r);
    EXPECT_NE(r.err.find("quillhart: " + c.err), std::string::npos) << r.err;
    EXPECT_EQ(pending().size(), c.receipt_kept ? 1u : 0u) << c.reply;
    // For a well-formed error reply, the reply itself is printed on stdout. The invalid replies
    // print nothing.
    if (c.err.starts_with("Remote action")) {
      const json printed = json::parse(r.out);
      EXPECT_EQ(printed.at("id"), id);
      EXPECT_FALSE(printed.at("error").is_null());
    } else {
      EXPECT_EQ(r.out, "");
    }
    // Clears any kept receipt so the next case is not blocked by a pending request.
    rs.remote({"resolve", "fake", id, "--i-checked-remote"});
  }
  EXPECT_EQ(pending(), json::array());
}

TEST_F(RemoteCli, NoSshInstalled) {
  if (fs::exists("/usr/bin/ssh")) GTEST_SKIP() << "/usr/bin/ssh is installed on this machine";
  rs.add_lab();
  RunResult r = rs.remote({"stop", "lab", uuid_v4()}, "", {{"PATH", "/usr/bin:/bin"}, {"SHELL", "/bin/sh"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Remote request "), std::string::npos);
  EXPECT_NE(r.err.find("quillhart: SSH is not installed\n"), std::string::npos);
  // The request is announced, but no receipt is kept when ssh is missing.
  EXPECT_EQ(pending(), json::array());
}

// The same client over the system's ssh and a real sshd whose sessions run
// on the host sandbox. sshd is declared after the sandbox, so it is killed
// before the host's daemon is stopped.
class RemoteCliSshd : public RemoteCli {
 protected:
  // Null when SetUp skipped the test.
  std::unique_ptr<SshServer> sshd;

  void SetUp() override {
    if (const std::string why = SshServer::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    // The server is built from the host sandbox's home and data home and the client's home.
    sshd = std::make_unique<SshServer>(rs.host().sb().home(), rs.host().sb().data_home(), rs.client().home());
    // The system's ssh, not the stand-in.
    rs.client().env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    // Client settings from the server, such as how to reach the alias, are copied into the client
    // env.
    for (const auto& [name, value] : sshd->client_env()) rs.client().env[name] = value;
  }
  // `remote add LABEL HOST <project> --binary <built binary>`, checked.
  json add(const std::string& label, const std::string& ssh_host) {
    // The built binary's absolute path is given as the remote executable.
    RunResult r = rs.remote({"add", label, ssh_host, rs.project().string(), "--binary", qh::test::quillhart_binary()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
  }
};

TEST_F(RemoteCliSshd, SavedConnectionAndSessionsThroughSshd) {
  EXPECT_EQ(rs.remote({"hosts"}).out, "[]\n");
  RunResult added = rs.remote({"add", "lab", SshServer::kAlias, rs.project().string(), "--binary", qh::test::quillhart_binary()});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const json host = json::parse(added.out);
  // binary and workspace are JSON-encoded with dump, so any characters that need escaping match
  // the printed form.
  EXPECT_EQ(added.out, "{\n  \"id\": \"" + host.at("id").get<std::string>() +
                           "\",\n  \"label\": \"lab\",\n  \"sshHost\": \"qhtest\",\n  \"binary\": " +
                           json(qh::test::quillhart_binary()).dump() + ",\n  \"workspace\": " + json(rs.project().string()).dump() +
                           "\n}\n");
  EXPECT_EQ(json::parse(rs.remote({"hosts"}).out), json::array({host}));

  RunResult listed = rs.remote({"sessions", "lab"});
  // The server log is appended to the failure message for diagnosis.
  ASSERT_EQ(listed.exit_code, 0) << listed.err << sshd->log();
  EXPECT_EQ(json::parse(listed.out).at("result"), json::array());

  const std::string session = new_session();
  const json sessions = json::parse(rs.remote({"sessions", "lab"}).out).at("result");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.at(0).at("id"), session);

  RunResult sent = rs.remote({"send", "lab", session}, "echo hi-from-$((40+2))\n");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(json::parse(sent.out).at("result"), json({{"accepted", true}}));
  EXPECT_TRUE(wait_output(session, "hi-from-42"));

  RunResult stopped = rs.remote({"stop", "lab", session});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_FALSE(rs.host().info(session).state.is_live());
  EXPECT_EQ(pending(), json::array());

  RunResult resolved = rs.remote({"resolve", "lab", uuid_v4(), "--i-checked-remote"});
  EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
  RunResult removed = rs.remote({"remove", "lab"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(rs.remote({"hosts"}).out, "[]\n");
}

TEST_F(RemoteCliSshd, LostReplyThroughSshdIsRecalledNotRepeated) {
  add("lab", SshServer::kAlias);
  const std::string session = new_session();
  sshd->lose_replies(true);
  const std::string id = remote_announced_request(send_reply_lost(session));
  ASSERT_EQ(id.size(), 36u);
  sshd->lose_replies(false);

  RunResult blocked = rs.remote({"stop", "lab", session});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_NE(blocked.err.find("quillhart: Check or explicitly resolve this connection\u2019s unconfirmed request before "
                             "issuing another action\n"),
            std::string::npos)
      << blocked.err;
  // The blocked stop did not reach the host, so the session is still live.
  EXPECT_TRUE(rs.host().info(session).state.is_live());
  expect_retry_recalled(session, id);

  // A lost stop: `status` fetches the remembered reply and clears the receipt.
  sshd->lose_replies(true);
  // The lost stop still runs on the host, as the final liveness check shows.
  RunResult lost_stop = rs.remote({"stop", "lab", session});
  EXPECT_EQ(lost_stop.exit_code, 1);
  const std::string stop_id = remote_announced_request(lost_stop);
  ASSERT_EQ(pending().size(), 1u);
  sshd->lose_replies(false);
  RunResult status = rs.remote({"status", "lab", stop_id});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const json recalled = json::parse(status.out);
  EXPECT_FALSE(recalled.at("uncertain"));
  EXPECT_EQ(recalled.at("result").at("id"), stop_id);
  EXPECT_EQ(recalled.at("result").at("result"), json({{"accepted", true}}));
  EXPECT_EQ(pending(), json::array());
  EXPECT_FALSE(rs.host().info(session).state.is_live());
}

TEST_F(RemoteCliSshd, SshFailureKeepsTheReceipt) {
  struct Case {
    std::string label;
    std::string ssh_host;
    bool server_stopped;
    std::string ssh_said;
  };
  // The stranger case comes first, because the second case stops the server for good.
  const std::vector<Case> cases = {
      {"stranger", SshServer::kStrangerAlias, false, "Host key verification failed."},
      {"lab", SshServer::kAlias, true, "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case saves its own label.
    add(c.label, c.ssh_host);
    if (c.server_stopped) sshd->stop();
    RunResult r = rs.remote({"stop", c.label, uuid_v4()});
    EXPECT_EQ(r.exit_code, 1);
    const std::string id = remote_announced_request(r);
    ASSERT_EQ(id.size(), 36u) << r.err;
    EXPECT_NE(r.err.find("Query request " + id + " before retrying: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.ssh_said), std::string::npos) << r.err;
    const json receipts = pending();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts.at(0).at("requestId"), id);
    // Resolving clears the receipt so each case starts with none pending.
    EXPECT_EQ(rs.remote({"resolve", c.label, id, "--i-checked-remote"}).exit_code, 0);
    EXPECT_EQ(pending(), json::array());
  }
}

TEST_F(RemoteCliSshd, SendInputLimitThroughSshd) {
  add("lab", SshServer::kAlias);
  const std::string session = new_session();
  // Comment lines the shell ignores, ending with a line it runs.
  const std::string last = "echo sent-$((6*7))\n";
  std::string input;
  while (input.size() < 65'536 - last.size()) input += "#" + std::string(98, 'a') + "\n";
  input.resize(65'536 - last.size() - 1);
  input += "\n" + last;
  ASSERT_EQ(input.size(), 65'536u);
  struct Case {
    std::string input;
    bool accepted;
  };
  // One extra "#" makes 65,537 bytes, which is refused. The exact 65,536 bytes are accepted.
  const std::vector<Case> cases = {{"#" + input, false}, {input, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    RunResult r = rs.remote({"send", "lab", session}, c.input);
    if (c.accepted) {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(json::parse(r.out).at("result"), json({{"accepted", true}}));
      EXPECT_TRUE(wait_output(session, "sent-42"));
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "quillhart: Remote input is limited to 64 KiB\n");
      EXPECT_EQ(r.out, "");
    }
    // Neither an accepted nor a refused send leaves a receipt.
    EXPECT_EQ(pending(), json::array());
  }
}

}  // namespace
}  // namespace qh::test
