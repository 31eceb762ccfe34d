// `quillhart remote helper` through the real binary: one request line in,
// one reply line out, against a real session daemon of the binary in a
// sandbox (shell sessions), which the helper starts itself.

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/random.h"
#include "store/sqlite_db.h"
#include "support/build_paths.h"
#include "support/pty_sessions.h"
#include "support/remote_sandbox.h"
#include "support/sql_text.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string helper_send_op(const std::string& session, const std::string& bytes) {
  return R"({"kind":"send","sessionId":")" + session + R"(","data":")" + base64_encode(bytes) + R"("})";
}

std::string helper_session_op(const std::string& kind, const std::string& session, const std::string& more = {}) {
  return R"({"kind":")" + kind + R"(","sessionId":")" + session + "\"" + more + "}";
}

const std::string kHelperCreateShell = R"({"kind":"create","target":{"kind":"shell"},"cols":80,"rows":24})";

class RemoteHelper : public ::testing::Test {
 protected:
  RemoteSandbox rs;
  std::string ws() const { return rs.project().string(); }

  json ask(const std::string& operation, const std::string& id = uuid_v4()) {
    RunResult r = rs.helper(remote_request_line(id, ws(), operation));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json reply = remote_reply_of(r);
    EXPECT_EQ(reply.at("id"), id);
    return reply;
  }
  // A shell session of the project, created through the helper.
  std::string new_shell() {
    json reply = ask(kHelperCreateShell);
    EXPECT_TRUE(reply.at("error").is_null()) << reply.dump();
    return reply.at("result").at("id").get<std::string>();
  }
  // Reads the session's output from `from` until `text` shows up.
  bool wait_read(const std::string& session, const std::string& text) {
    return wait_for([&] {
      json reply = ask(helper_session_op("read", session, R"(,"fromSeq":0)"));
      return reply.at("error").is_null() && remote_chunks_text(reply.at("result")).find(text) != std::string::npos;
    });
  }
  std::string log_text() const {
    std::ifstream in(rs.project() / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(RemoteHelper, FramingAndLinesThatAreNoRequest) {
  struct Case {
    std::string input;
    std::string err;
  };
  const std::string list = remote_request_line(uuid_v4(), ws(), R"({"kind":"list"})");
  const std::vector<Case> cases = {
      {"", "quillhart: Missing remote request\n"},
      {list.substr(0, list.size() - 1), "quillhart: unexpected end of file\n"},
      {std::string(1'048'576, ' '), "quillhart: daemon frame exceeds 1048576 bytes\n"},
      {"{\"id\":\"x\"}\n", ""},
      {"not json\n", ""},
      {list.substr(0, list.size() - 2) + ",\"more\":1}\n", ""},
  };
  for (const Case& c : cases) {
    RunResult r = rs.helper(c.input);
    EXPECT_EQ(r.exit_code, 1) << c.input.substr(0, 60);
    EXPECT_EQ(r.out, "") << c.input.substr(0, 60);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_NE(r.err, "");
  }
  // A line of exactly 1,048,576 bytes with its line feed is served; nothing
  // after the first line is read.
  std::string padded = list.substr(0, list.size() - 1);
  padded += std::string(1'048'575 - padded.size(), ' ') + "\n";
  ASSERT_EQ(padded.size(), 1'048'576u);
  RunResult r = rs.helper(padded + "garbage that is never read");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(remote_reply_of(r).at("result"), json::array());
}

TEST_F(RemoteHelper, RuleAndProjectErrorsAreReplies) {
  fs::create_directories(rs.project().parent_path() / "also");
  std::ofstream(rs.project().parent_path() / "plain-file") << "x";
  fs::create_directory_symlink(rs.project(), rs.project().parent_path() / "shop-link");
  struct Case {
    std::string workspace;
    std::string operation;
    std::string error;
    bool uncertain;
  };
  const std::string session = uuid_v4();
  const std::vector<Case> cases = {
      {ws(), R"({"kind":"create","target":{"kind":"shell"},"cols":0,"rows":24})",
       "Terminal size must be between 1 and 1000", true},
      {ws(), R"({"kind":"read","sessionId":"abc","fromSeq":0})", "Invalid managed session identity", false},
      {"relative", R"({"kind":"list"})", "Invalid remote project path", false},
      {ws() + "/missing", helper_session_op("stop", session), "Remote project is unavailable: ", true},
      {(rs.project().parent_path() / "plain-file").string(), R"({"kind":"list"})", "Remote project must be a directory",
       false},
      {ws(), helper_session_op("stop", session), "Session is unavailable in this remote project", true},
      {ws(), R"({"kind":"requestStatus","requestId":"x"})", "Invalid request identity", false},
  };
  for (const Case& c : cases) {
    const std::string id = uuid_v4();
    RunResult r = rs.helper(remote_request_line(id, c.workspace, c.operation));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json reply = remote_reply_of(r);
    EXPECT_EQ(reply.at("id"), id);
    EXPECT_TRUE(reply.at("result").is_null());
    EXPECT_EQ(reply.at("error").get<std::string>().substr(0, c.error.size()), c.error) << reply.dump();
    EXPECT_EQ(reply.at("uncertain"), c.uncertain) << c.operation;
  }
  // A link to the project is the project.
  RunResult linked = rs.helper(remote_request_line(uuid_v4(), (rs.project().parent_path() / "shop-link").string(),
                                                   R"({"kind":"list"})"));
  EXPECT_EQ(remote_reply_of(linked).at("result"), json::array());
}

// The reply is the protocol's, for the calling side's JSON reader: a project
// path holding DEL, a C1 control and a right-to-left override comes back as
// it is, byte for byte, not as a terminal would be shown it. A request may
// not name such a path itself; a link to the folder leads there.
TEST_F(RemoteHelper, RepliesQuoteAProjectPathAsItIs) {
  const fs::path project = rs.project().parent_path() / "del\x7f csi\xC2\x9B rlo\xE2\x80\xAE";
  fs::create_directories(project);
  const fs::path link = rs.project().parent_path() / "plain-link";
  fs::create_directory_symlink(project, link);
  const std::string create_id = uuid_v4();
  const RunResult created = rs.helper(remote_request_line(create_id, link.string(), kHelperCreateShell));
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_NE(created.out.find("\"cwd\":\"" + project.string() + "\""), std::string::npos) << created.out;
  const json reply = remote_reply_of(created);
  EXPECT_EQ(reply.at("id"), create_id);
  EXPECT_TRUE(reply.at("error").is_null()) << reply.dump();
  EXPECT_EQ(reply.at("uncertain"), false);
  ASSERT_TRUE(reply.at("result").is_object()) << reply.dump();
  EXPECT_EQ(reply.at("result").at("cwd"), project.string());

  const RunResult listed = rs.helper(remote_request_line(uuid_v4(), link.string(), R"({"kind":"list"})"));
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"cwd\":\"" + project.string() + "\""), std::string::npos) << listed.out;
  const json sessions = remote_reply_of(listed).at("result");
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions.at(0).at("id"), reply.at("result").at("id"));
  EXPECT_EQ(sessions.at(0).at("cwd"), project.string());
}

TEST_F(RemoteHelper, SessionsOfTheProjectAndOnlyThose) {
  // With no daemon running, list starts one.
  EXPECT_EQ(ask(R"({"kind":"list"})").at("result"), json::array());
  const std::string mine = new_shell();
  fs::create_directories(rs.project().parent_path() / "other");
  const std::string theirs = rs.host().new_session({"--cwd", (rs.project().parent_path() / "other").string()});
  json listed = ask(R"({"kind":"list"})");
  ASSERT_EQ(listed.at("result").size(), 1u) << listed.dump();
  const json& session = listed.at("result").at(0);
  EXPECT_EQ(session.at("id"), mine);
  EXPECT_EQ(session.at("cwd"), ws());
  EXPECT_EQ(session.at("target"), json({{"kind", "shell"}}));
  // Keys inside the result in ascending byte order.
  RunResult raw = rs.helper(remote_request_line(uuid_v4(), ws(), R"({"kind":"list"})"));
  EXPECT_NE(raw.out.find(R"(,"result":[{"createdAt":)"), std::string::npos) << raw.out;
  EXPECT_NE(raw.out.find(R"("target":{"kind":"shell"}}],"error":null,"uncertain":false})"), std::string::npos)
      << raw.out;
  // Another project's session is invisible to every operation.
  for (const std::string& op : {helper_session_op("stop", theirs), helper_session_op("read", theirs, R"(,"fromSeq":0)"),
                                helper_send_op(theirs, "x")}) {
    json reply = ask(op);
    EXPECT_EQ(reply.at("error"), "Session is unavailable in this remote project") << op;
  }
  EXPECT_TRUE(rs.host().info(theirs).state.is_live());
}

TEST_F(RemoteHelper, SendReadResizeStopAndResume) {
  const std::string id = new_shell();
  json sent = ask(helper_send_op(id, "echo remote-$((6*7))\n"));
  EXPECT_EQ(sent.at("result"), json({{"accepted", true}})) << sent.dump();
  EXPECT_FALSE(sent.at("uncertain"));
  ASSERT_TRUE(wait_read(id, "remote-42"));

  json resized = ask(helper_session_op("resize", id, R"(,"cols":100,"rows":30)"));
  EXPECT_EQ(resized.at("result"), json({{"accepted", true}}));
  ask(helper_send_op(id, "stty size\n"));
  ASSERT_TRUE(wait_read(id, "30 100"));

  // A read at the end returns nothing more; a cursor ahead is refused.
  json head = ask(helper_session_op("read", id, R"(,"fromSeq":0)"));
  const uint64_t end = head.at("result").at("session").at("nextSeq").get<uint64_t>();
  json at_end = ask(helper_session_op("read", id, R"(,"fromSeq":)" + std::to_string(end)));
  EXPECT_EQ(at_end.at("result").at("chunks"), json::array());
  EXPECT_EQ(at_end.at("result").at("hasMore"), false);
  EXPECT_EQ(at_end.at("result").at("gap"), nullptr);
  EXPECT_GE(at_end.at("result").at("nextSeq").get<uint64_t>(), end);
  json ahead = ask(helper_session_op("read", id, R"(,"fromSeq":)" + std::to_string(end + 1'000'000)));
  EXPECT_EQ(ahead.at("error"), "Output cursor is ahead of this session; refresh its history");
  EXPECT_FALSE(ahead.at("uncertain"));

  json stopped = ask(helper_session_op("stop", id));
  EXPECT_EQ(stopped.at("result"), json({{"accepted", true}})) << stopped.dump();
  EXPECT_FALSE(rs.host().info(id).state.is_live());
  // A shell has no native session to resume: the daemon's refusal, and
  // being a change, uncertain.
  json resumed = ask(helper_session_op("resume", id, R"(,"cols":80,"rows":24)"));
  EXPECT_EQ(resumed.at("error"),
            "Recovery unavailable: no exact native session was recorded; refusing latest-session fallback");
  EXPECT_TRUE(resumed.at("uncertain"));
}

TEST_F(RemoteHelper, ReadWalksRetainedOutputInPagesAndReportsAGap) {
  const std::string id = new_shell();
  // 5 MiB of output: more than the 4 MiB the daemon keeps.
  ask(helper_send_op(id, "head -c 5242880 /dev/zero | tr '\\000' a; echo; echo produced-all\n"));
  ASSERT_TRUE(wait_for([&] { return rs.host().info(id).next_seq > 5'242'880; }, std::chrono::seconds(120)));
  ASSERT_TRUE(wait_for([&] { return rs.host().dump(id).find("produced-all\r\n") != std::string::npos; }));

  json first = ask(helper_session_op("read", id, R"(,"fromSeq":0)"));
  const json& page = first.at("result");
  ASSERT_TRUE(page.at("gap").is_object()) << page.at("gap");
  EXPECT_EQ(page.at("gap").at("from"), 0);
  uint64_t cursor = page.at("gap").at("to").get<uint64_t>();
  EXPECT_GT(cursor, 0u);
  EXPECT_EQ(page.at("chunks").at(0).at("seq").get<uint64_t>(), cursor);
  std::string bytes;
  int pages = 0;
  json current = first;
  for (;;) {
    const json& result = current.at("result");
    size_t base64 = 0;
    for (const auto& chunk : result.at("chunks")) {
      EXPECT_EQ(chunk.at("seq").get<uint64_t>(), cursor + 0) << "chunks follow each other";
      const std::string data = chunk.at("data").get<std::string>();
      base64 += data.size();
      const std::string decoded = base64_decode(data).value();
      cursor += decoded.size();
      bytes += decoded;
    }
    EXPECT_EQ(result.at("nextSeq").get<uint64_t>(), cursor);
    ++pages;
    if (!result.at("hasMore").get<bool>()) break;
    // A page holds about 256 KiB of base64, the last chunk crossing the mark.
    EXPECT_GE(base64, 262'144u);
    EXPECT_LT(base64, 262'144u + 65'536u);
    ASSERT_LT(pages, 40);
    current = ask(helper_session_op("read", id, R"(,"fromSeq":)" + std::to_string(cursor)));
    ASSERT_TRUE(current.at("error").is_null()) << current.dump();
    EXPECT_EQ(current.at("result").at("gap"), nullptr);
  }
  EXPECT_GE(pages, 16);
  EXPECT_GE(bytes.size(), 4'000'000u);
  EXPECT_NE(bytes.find("produced-all"), std::string::npos);
}

TEST_F(RemoteHelper, RepeatedChangeIsRecalledNotRepeated) {
  const std::string session = new_shell();
  const std::string log = (rs.project() / "log").string();
  const std::string id = uuid_v4();
  const std::string line = remote_request_line(id, ws(), helper_send_op(session, "echo once >> " + log + "\n"));
  RunResult first = rs.helper(line);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_TRUE(wait_for([&] { return log_text() == "once\n"; }));
  // The same request with other white space and key order: the same digest.
  RunResult again = rs.helper("  " + json::parse(line).dump() + " \n");
  EXPECT_EQ(again.out, first.out);
  ask(helper_send_op(session, "echo marker >> " + log + "\n"));
  ASSERT_TRUE(wait_for([&] { return log_text() == "once\nmarker\n"; }));

  // Another action under the same id is refused and changes nothing.
  json other = ask(helper_send_op(session, "echo twice >> " + log + "\n"), id);
  EXPECT_EQ(other.at("error"), "Request ID was already used for a different action");
  EXPECT_TRUE(other.at("uncertain"));

  // requestStatus: the recorded reply inside a reply of its own.
  json status = ask(R"({"kind":"requestStatus","requestId":")" + id + "\"}");
  EXPECT_FALSE(status.at("uncertain"));
  EXPECT_TRUE(status.at("error").is_null());
  EXPECT_EQ(status.at("result"), json::parse(first.out));
  // Unknown (also one only read with): the stand-in text, uncertain inside.
  const std::string read_id = uuid_v4();
  ask(helper_session_op("read", session, R"(,"fromSeq":0)"), read_id);
  json unknown = ask(R"({"kind":"requestStatus","requestId":")" + read_id + "\"}");
  EXPECT_FALSE(unknown.at("uncertain"));
  EXPECT_TRUE(unknown.at("result").at("uncertain"));
  EXPECT_EQ(unknown.at("result").at("id"), read_id);
  EXPECT_EQ(unknown.at("result").at("error").get<std::string>().rfind("Request is unknown.", 0), 0u);
  // Asked from another project.
  fs::create_directories(rs.project().parent_path() / "other");
  RunResult foreign = rs.helper(remote_request_line(uuid_v4(), (rs.project().parent_path() / "other").string(),
                                                    R"({"kind":"requestStatus","requestId":")" + id + "\"}"));
  json foreign_reply = remote_reply_of(foreign);
  EXPECT_EQ(foreign_reply.at("error"), "Request belongs to another project");
  EXPECT_FALSE(foreign_reply.at("uncertain"));
  EXPECT_EQ(log_text(), "once\nmarker\n");
}

TEST_F(RemoteHelper, TenHelpersWithOneIdCarryItOutOnce) {
  const std::string session = new_shell();
  const std::string log = (rs.project() / "log").string();
  const std::string line = remote_request_line(uuid_v4(), ws(), helper_send_op(session, "echo one >> " + log + "\n"));
  std::vector<RunResult> results(10);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = rs.helper(line); });
  for (auto& t : threads) t.join();
  int accepted = 0;
  for (const RunResult& r : results) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json reply = remote_reply_of(r);
    if (reply.at("error").is_null()) {
      ++accepted;
    } else {
      EXPECT_EQ(reply.at("error").get<std::string>().rfind("Request was accepted but its outcome is unconfirmed", 0), 0u)
          << reply.dump();
    }
  }
  EXPECT_GE(accepted, 1);
  ASSERT_TRUE(wait_for([&] { return log_text() == "one\n"; }));
  // Nothing more arrives: a marker sent after it lands right behind it.
  ask(helper_send_op(session, "echo marker >> " + log + "\n"));
  ASSERT_TRUE(wait_for([&] { return log_text().find("marker") != std::string::npos; }));
  EXPECT_EQ(log_text(), "one\nmarker\n");
}

// A helper process started on the request in `input_file`, its output
// thrown away, for killing at a random moment.
pid_t start_helper_process(const RemoteSandbox& rs, const fs::path& input_file) {
  // Everything the child needs is made before the fork: it only opens,
  // duplicates and executes.
  std::vector<std::string> env;
  for (const auto& [k, v] : rs.host().sb().env) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = qh::test::quillhart_binary(), remote = "remote", helper = "helper";
  char* argv[] = {program.data(), remote.data(), helper.data(), nullptr};
  const std::string input = input_file.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

// Receipts whose helper died between admitting and recording them.
std::string sql_count_unconfirmed(const RemoteSandbox& rs) {
  auto db = sqlite_open_existing(rs.host().paths().dir / "remote-requests.sqlite3", SqliteAccess::ReadOnly);
  return db.ok() ? sql_query_text(db->get(), "SELECT count(*) FROM remote_requests WHERE reply IS NULL") : "?";
}

// Hundreds of helper processes, so a suite of its own with the longer limit.
class RemoteHelperManyProcesses : public RemoteHelper {};

TEST_F(RemoteHelperManyProcesses, ExactlyOnceWhenHelpersAreKilled) {
  const std::string session = new_shell();
  const fs::path log = rs.project() / "log";
  // Kills land anywhere in a helper's life: from its start to a little past
  // the time a whole send took here.
  const auto t0 = std::chrono::steady_clock::now();
  ask(helper_send_op(session, ": warm-up\n"));
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int64_t> delay_us(0, whole.count() * 6 / 5);
  std::set<int> confirmed;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    const std::string line =
        remote_request_line(uuid_v4(), ws(), helper_send_op(session, "echo line-" + std::to_string(round) + " >> " +
                                                                         log.string() + "\n"));
    const fs::path input = rs.host().sb().dir() / "request";
    std::ofstream(input, std::ios::trunc) << line;
    const pid_t pid = start_helper_process(rs, input);
    ASSERT_GT(pid, 0);
    // The fault: the helper dies at a random point of its work.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The same request again until a reply comes.
    json reply;
    for (int attempt = 0; attempt < 20; ++attempt) {
      RunResult r = rs.helper(line);
      if (r.exit_code == 0) {
        reply = remote_reply_of(r);
        break;
      }
    }
    ASSERT_TRUE(reply.is_object()) << "round " << round;
    if (reply.at("error").is_null()) {
      confirmed.insert(round);
    } else {
      EXPECT_EQ(reply.at("error").get<std::string>().rfind("Request was accepted but its outcome is unconfirmed", 0),
                0u)
          << reply.dump();
    }
  }
  ask(helper_send_op(session, "echo done >> " + log.string() + "\n"));
  ASSERT_TRUE(wait_for([&] { return log_text().find("done\n") != std::string::npos; }, std::chrono::seconds(60)));
  std::map<std::string, int> seen;
  std::istringstream lines(log_text());
  for (std::string l; std::getline(lines, l);) ++seen[l];
  for (const auto& [l, n] : seen) EXPECT_EQ(n, 1) << l << " was typed " << n << " times";
  for (int round : confirmed) EXPECT_EQ(seen["line-" + std::to_string(round)], 1) << round;
  EXPECT_GE(confirmed.size(), 1u);
  std::cout << confirmed.size() << " of " << kRounds << " rounds confirmed, "
            << sql_count_unconfirmed(rs) << " left unconfirmed by a killed helper\n";

  auto db = sqlite_open_existing(rs.host().paths().dir / "remote-requests.sqlite3", SqliteAccess::ReadOnly);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(sql_query_text(db->get(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace qh::test
