// `quillhart update` through an installation made by scripts/install.sh,
// against a release source on this machine: `openssl s_server` serving a
// release tree over HTTPS with a certificate curl trusts only through
// CURL_CA_BUNDLE (and the loopback HTTP server for the one plain-http case).

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>

#include "platform/build_host.h"
#include "support/build_paths.h"
#include "support/loopback_http.h"
#include "support/pty_terminal.h"
#include "support/release_server.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// What an update may change, to tell that a refused one changed nothing.
struct InstallState {
  // Names of the entries under root/versions, dot-named work directories included, so a leftover
  // one makes the state differ.
  std::set<std::string> versions;
  // Where the command link points, as read by read_symlink without resolving further.
  std::string link_target;
  std::string current;
  std::string previous;
  // Compares all four fields, so any change to the versions, the link or either record counts.
  bool operator==(const InstallState&) const = default;
};

// Lowercase hex without a prefix, e.g. 1000 gives "3e8", as the size line of an HTTP chunk needs.
// 32 bytes hold the 16 digits of a 64-bit value.
std::string fmt_hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

std::string read_or_none(const fs::path& p) { return fs::exists(p) ? read_all(p) : "<none>"; }

// One sandbox with quillhart 0.8.0 installed by install.sh under its own
// install root, and 0.9.0 published over HTTPS.
struct UpdateWorld {
  // Members depend on earlier ones (paths on sb, server on www and cert), so their declaration
  // order must stay as it is.
  Sandbox sb;
  fs::path root = sb.dir() / "install";
  fs::path link = sb.home() / ".local/bin/quillhart";
  fs::path www = sb.dir() / "www";
  // A certificate made for this sandbox only. curl trusts it only because CURL_CA_BUNDLE below
  // names it.
  TestCertificate cert = make_test_certificate(sb.dir() / "tls");
  TlsFileServer server{www, cert};
  // The build's target name, which archive file names and manifest artifacts are keyed by.
  std::string target = std::string(platform::build_target_name());

  UpdateWorld() {
    // These variables go to every run in this sandbox: the install root, curl's trust store, and
    // the release source the program uses.
    sb.env["QUILLHART_INSTALL_ROOT"] = root.string();
    sb.env["CURL_CA_BUNDLE"] = cert.cert.string();
    sb.env["QUILLHART_UPDATE_URL"] = server.base();
    RunOptions install;
    // install.sh is found relative to the fixtures directory and normalised, so the path holds no
    // "..".
    install.program = (fixtures_dir() / "../../scripts/install.sh").lexically_normal().string();
    // The script installs the binary under test, which the tests below treat as version 0.8.0.
    install.args = {qh::test::quillhart_binary()};
    install.env = sb.env;
    install.timeout = std::chrono::seconds(120);
    const RunResult r = run_process(install);
    // EXPECT rather than ASSERT inside a constructor: a failed install is recorded and the test
    // goes on to fail its own checks.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The command link in ~/.local/bin must point into versions/0.8.0, or none of the state
    // comparisons mean anything.
    EXPECT_EQ(fs::read_symlink(link), root / "versions/0.8.0/quillhart");
    // Every world starts with 0.9.0 published, so there is always a newer release unless a test
    // publishes another.
    publish(release("0.9.0"), www);
  }

  Publication release(const std::string& version, const std::optional<std::string>& body = std::nullopt) const {
    // Built under sandbox scratch. The optional body is passed on; cases below give shell lines
    // that decide what the packaged program prints.
    return sound_publication(sb.dir() / "scratch", version, body);
  }

  // Runs the program through the command link.
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                std::string stdin_data = "") const {
    RunOptions o;
    // Goes through the link, so the program run is whichever version the link points at after
    // earlier updates or rollbacks.
    o.program = link.string();
    o.args = std::move(args);
    o.env = std::move(env);
    o.stdin_data = std::move(stdin_data);
    // Installing runs a download and a probe of the new binary, hence the long timeout.
    o.timeout = std::chrono::seconds(120);
    return sb.run(std::move(o));
  }
  // Runs one installed version's program directly.
  RunResult run_version(const std::string& version, std::vector<std::string> args) const {
    RunOptions o;
    // Bypasses the link, e.g. to run 0.8.0 while the link points at 0.9.0.
    o.program = (root / "versions" / version / "quillhart").string();
    o.args = std::move(args);
    return sb.run(std::move(o));
  }

  InstallState state() const {
    InstallState s;
    // Reads the directory fresh on each call, so the state is taken at the time of the call.
    for (const auto& e : fs::directory_iterator(root / "versions")) s.versions.insert(e.path().filename().string());
    s.link_target = fs::read_symlink(link).string();
    s.current = read_or_none(root / "current");
    s.previous = read_or_none(root / "previous");
    return s;
  }
  std::string archive_url(const std::string& version = "0.9.0") const {
    // For example base + "/releases/0.9.0/quillhart-0.9.0-" + target + ".tar.gz". The size-limit
    // cases expect this URL in their error.
    return server.base() + "/releases/" + version + "/quillhart-" + version + "-" + target + ".tar.gz";
  }
};

std::string installed_line(const fs::path& link) {
  // Output line of a successful install through the given link.
  return "Installed quillhart 0.9.0 (SHA-256 verified): " + link.string() + " now points at it.\n";
}
// Printed after an install, naming the version left behind as the rollback target.
const char* const kKeptLine = "Version 0.8.0 is kept; switch back with: quillhart update --rollback\n";
// Tests that write qh-home/service/mcp-serve.json expect this hint; tests that don't, such as the
// mode test, expect the output without it.
const char* const kRestartHint =
    "The background service still runs the old binary; restart it with: quillhart service restart\n";
const char* const kNotice = "quillhart 0.9.0 is available (you have 0.8.0). Install it with: quillhart update --yes\n";

TEST(UpdateCli, InstallsOverTheOldVersionsThenRollsBackAndForth) {
  UpdateWorld w;
  // An older installed 0.7.0, recorded as previous, so the test can see what happens to both after
  // an install.
  w.sb.dir().write("install/versions/0.7.0/quillhart", "#!/bin/sh\necho quillhart 0.7.0\n");
  w.sb.dir().write("install/previous", "0.7.0\n");
  // The service file makes the restart hint appear after the install.
  w.sb.dir().write("qh-home/service/mcp-serve.json", "{}");

  const RunResult r = w.run({"update", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, installed_line(w.link) + kKeptLine + kRestartHint);
  EXPECT_EQ(r.err, "");
  const InstallState after = w.state();
  // Only 0.8.0 and 0.9.0 remain: 0.7.0 is pruned and previous now names 0.8.0.
  EXPECT_EQ(after.versions, (std::set<std::string>{"0.8.0", "0.9.0"}));
  EXPECT_EQ(after.link_target, (w.root / "versions/0.9.0/quillhart").string());
  EXPECT_EQ(after.current, "0.9.0\n");
  EXPECT_EQ(after.previous, "0.8.0\n");
  EXPECT_EQ(w.run({"--version"}).out, "quillhart 0.9.0\n");
  // A successful install also records the update status, now with nothing newer.
  const auto status = nlohmann::json::parse(read_all(w.sb.data_home() / "update-status.json"));
  EXPECT_EQ(status["current"], "0.9.0");
  EXPECT_EQ(status["latest"], "0.9.0");
  EXPECT_EQ(status["update_available"], false);
  EXPECT_EQ(status["source"], w.server.base());

  // Back to 0.8.0, then forward again: each rollback swaps the two.
  const RunResult back = w.run_version("0.8.0", {"update", "--rollback"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.out, "Rolled back " + w.link.string() +
                          " from quillhart 0.9.0 to 0.8.0. Run `quillhart update --rollback` again to switch back.\n" +
                          kRestartHint);
  EXPECT_EQ(w.state().link_target, (w.root / "versions/0.8.0/quillhart").string());
  EXPECT_EQ(w.state().current, "0.8.0\n");
  EXPECT_EQ(w.state().previous, "0.9.0\n");
  // Through the link, now at 0.8.0, back to 0.9.0.
  const RunResult forth = w.run({"update", "--rollback"});
  ASSERT_EQ(forth.exit_code, 0) << forth.err;
  EXPECT_EQ(forth.out.rfind("Rolled back " + w.link.string() + " from quillhart 0.8.0 to 0.9.0.", 0), 0u);
  // Two rollbacks bring back exactly the state right after the install.
  EXPECT_EQ(w.state(), after);
}

TEST(UpdateCli, RollbackNeedsARecordedAndPresentPreviousVersion) {
  UpdateWorld w;
  const RunResult none = w.run({"update", "--rollback"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "quillhart: no previous version is recorded in " + w.root.string() +
                          "; nothing to roll back to\n");
  // An empty file, a bare newline and the word "latest" all count as nothing recorded, with the
  // same error as no file.
  for (const char* text : {"", "\n", "latest\n"}) {
    w.sb.dir().write("install/previous", text);
    EXPECT_EQ(w.run({"update", "--rollback"}).err, none.err) << text;
  }
  // A recorded version whose directory is absent is refused, and the link stays on 0.8.0.
  w.sb.dir().write("install/previous", "0.7.0\n");
  const RunResult missing = w.run({"update", "--rollback"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "quillhart: version 0.7.0 is missing from " + (w.root / "versions").string() + "\n");
  EXPECT_EQ(fs::read_symlink(w.link), w.root / "versions/0.8.0/quillhart");
}

TEST(UpdateCli, AProgramNotInstalledByTheScriptIsNotReplaced) {
  UpdateWorld w;
  RunOptions o;
  o.args = {"update", "--yes"};
  // With no program set, the sandbox runs the test-built binary itself, as the path in the message
  // shows. That binary lies outside the install root, so update refuses to replace it.
  const RunResult r = w.sb.run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, std::string("quillhart: ") + qh::test::quillhart_binary() +
                       " was not installed by install.sh, so `quillhart update` cannot replace it. Update it the way "
                       "you installed it (your package manager or your build), or reinstall with install.sh from "
                       "https://quillhart.dev\n");
}

// Every refusal leaves the installation as it was and no work directory.
TEST(UpdateHostileSource, EveryRefusalChangesNothing) {
  UpdateWorld w;
  const InstallState before = w.state();
  const std::string base = w.server.base();
  const std::string file = "quillhart-0.9.0-" + w.target + ".tar.gz";
  const std::string dir = "/releases/0.9.0/";
  // One way to break the published release, with the error it must give.
  struct Case {
    const char* name;
    std::function<void(Publication&)> spoil;
    // Compared as a prefix, so entries without a final "\n" leave curl's or the parser's own
    // wording open.
    std::string error;  // the start of standard error after "quillhart: "
    // Extra environment for this case only, e.g. a CA bundle that lacks the test certificate.
    std::map<std::string, std::string> env{};
  };
  // "size one above" fails on the hash because the archive is one byte short of its declaration.
  // "size one below" trips the size limit. The "untrusted certificate" case gets curl code 60
  // because the system bundle does not hold the test certificate. The hanging probe shows an empty
  // reported version.
  std::vector<Case> cases = {
      {"404 pointer", [](Publication& p) { p.raw["/releases/latest.json"] = http_response(404, ""); },
       "no release is published at " + base + " yet (404)\n"},
      {"schema_version 2", [](Publication& p) { p.latest["schema_version"] = 2; },
       "releases/latest.json has schema_version 2; this quillhart reads 1\n"},
      {"manifest path without its /", [](Publication& p) { p.latest["manifest"] = "releases/0.9.0/release.json"; },
       "releases/latest.json points at releases/0.9.0/release.json instead of /releases/0.9.0/release.json\n"},
      {"pointer not JSON", [](Publication& p) { p.raw["/releases/latest.json"] = http_response(200, "{"); },
       "releases/latest.json is not valid JSON: "},
      {"manifest for another version", [](Publication& p) { p.manifest["version"] = "0.9.1"; },
       "release.json describes 0.9.1 instead of 0.9.0\n"},
      {"manifest of another program", [](Publication& p) { p.manifest["name"] = "other"; },
       "release.json is not a schema_version 1 quillhart manifest\n"},
      {"no SHA256SUMS", [&](Publication& p) { p.raw[dir + "SHA256SUMS"] = http_response(404, ""); },
       "release 0.9.0 has no SHA256SUMS; refusing to install an unverified binary: " + base + dir +
           "SHA256SUMS answered 404\n"},
      {"disagreeing SHA256SUMS",
       [&](Publication& p) { p.sums = std::string(64, 'b') + "  " + file + "\n"; },
       "SHA256SUMS and release.json disagree about " + file + "; refusing to install\n"},
      {"SHA256SUMS without the file", [&](Publication& p) { p.sums = std::string(64, 'b') + "  other.tar.gz\n"; },
       "SHA256SUMS and release.json disagree about " + file + "; refusing to install\n"},
      {"malformed SHA256SUMS line", [&](Publication& p) { p.sums += "oops\n"; }, "malformed SHA256SUMS line oops\n"},
      {"uppercase digest",
       [](Publication& p) {
         // artifacts[1] is the entry for this target, as the "no build for the target" case shows
         // by erasing it. An uppercase digest is refused as malformed rather than compared.
         std::string d = p.manifest["artifacts"][1]["sha256"];
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         p.manifest["artifacts"][1]["sha256"] = d;
       },
       "release.json has a malformed sha256 for " + file + "\n"},
      {"wrong file name", [](Publication& p) { p.manifest["artifacts"][1]["file"] = "quillhart.tar.gz"; },
       "release.json names quillhart.tar.gz for " + w.target + ", expected " + file + "\n"},
      {"no build for the target", [](Publication& p) { p.manifest["artifacts"].erase(1); },
       "release 0.9.0 has no build for " + w.target + "\n"},
      {"oversized declaration", [](Publication& p) { p.manifest["artifacts"][1]["size"] = 26214401; },
       "release.json lists " + file + " as 26214401 bytes; at most 26214400 are accepted\n"},
      {"size one above", [](Publication& p) { p.manifest["artifacts"][1]["size"] = p.archive.size() + 1; },
       "SHA-256 mismatch for " + file + " (expected "},
      {"size one below", [](Publication& p) { p.manifest["artifacts"][1]["size"] = p.archive.size() - 1; },
       w.archive_url() + " is larger than "},
      {"a changed archive byte", [](Publication& p) { p.archive[p.archive.size() / 2] ^= 1; },
       "SHA-256 mismatch for " + file + " (expected "},
      {"chunked oversize",
       [&](Publication& p) {
         // Four archives' worth of bytes sent chunked, so no Content-Length states the size. The
         // limit must hold on the bytes received.
         const std::string body(p.archive.size() * 4, 'z');
         p.raw[dir + file] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                             fmt_hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n";
       },
       w.archive_url() + " is larger than "},
      {"redirect to http",
       [&](Publication& p) {
         // Redirects the pointer to plain http on the HTTPS port. curl's code 1, unsupported
         // protocol, shows that the redirect to http is not followed.
         p.raw["/releases/latest.json"] = "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" +
                                          std::to_string(w.server.port()) + "/releases/latest.json\r\n\r\n";
       },
       "could not download " + base + "/releases/latest.json: curl: (1) "},
      {"untrusted certificate", [](Publication&) {}, "could not download " + base + "/releases/latest.json: curl: (60) ",
       {{"CURL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt"}}},
      {"quillhart a link",
       [&](Publication& p) { replace_archive(p, make_tar_gz(w.sb.dir() / "scratch", {{"quillhart", "->/bin/sh"}})); },
       "the quillhart entry in " + (w.root / "versions").string()},
      {"quillhart absent",
       [&](Publication& p) { replace_archive(p, make_tar_gz(w.sb.dir() / "scratch", {{"README", "x"}})); },
       (w.root / "versions").string()},
      {"version with a suffix",
       [&](Publication& p) { p = w.release("0.9.0", "echo 'quillhart 0.9.0-rc1'\n"); },
       "the downloaded binary reports quillhart 0.9.0-rc1, expected \"quillhart 0.9.0\"; refusing to install\n"},
      {"a probe that hangs",
       [&](Publication& p) { p = w.release("0.9.0", "sleep 600 & wait\n"); },
       "the downloaded binary reports , expected \"quillhart 0.9.0\"; refusing to install\n"},
  };
  // Each case starts from a fresh sound publication, republishes it spoiled, and asks for an
  // install. SCOPED_TRACE labels failures with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publication p = w.release("0.9.0");
    c.spoil(p);
    publish(p, w.www);
    const RunResult r = w.run({"update", "--yes"}, c.env);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // The message must start at position 0 of standard error, right after the program prefix.
    EXPECT_EQ(r.err.rfind("quillhart: " + c.error, 0), 0u) << r.err;
    // A refusal at any stage, even after downloading and unpacking, leaves versions, link and
    // records unchanged.
    EXPECT_EQ(w.state(), before);
    // A dot-named entry left under versions would be a work directory the refused update did not
    // remove.
    for (const auto& e : fs::directory_iterator(w.root / "versions")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
  }
}

TEST(UpdateCli, ModesDecideWhetherANewerReleaseIsInstalled) {
  const std::string bad = "quillhart: QUILLHART_UPDATE_MODE must be notify, prompt or auto, not ";
  // Mode names are matched exactly: "off" is not a mode, and "Auto" differs from "auto" by case.
  for (const char* mode : {"off", "Auto"}) {
    UpdateWorld w;
    const RunResult r = w.run({"update", "--check"}, {{"QUILLHART_UPDATE_MODE", mode}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, bad + mode + "\n");
    // A bad mode is refused before anything is checked, so no status file is written.
    EXPECT_FALSE(fs::exists(w.sb.data_home() / "update-status.json"));
  }
  {
    UpdateWorld w;
    const InstallState before = w.state();
    // An empty mode behaves like notify. Prompt mode without a terminal also only prints the
    // notice, and the "y" on stdin is not read as an answer.
    for (const char* mode : {"", "notify", "prompt"}) {
      // Prompt mode without a terminal prints the notice, whatever comes in.
      const RunResult r = w.run({"update"}, {{"QUILLHART_UPDATE_MODE", mode}}, "y\n");
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, kNotice) << mode;
    }
    EXPECT_EQ(w.state(), before);
    // Surrounding spaces are accepted. Auto installs without asking, and no restart hint appears
    // because this world has no service file.
    const RunResult r = w.run({"update"}, {{"QUILLHART_UPDATE_MODE", " auto "}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, installed_line(w.link) + kKeptLine);
  }
}

TEST(UpdateCli, PromptModeAsksOnTheTerminal) {
  struct Case {
    const char* answer;
    bool installs;
  };
  // Only a lowercase "y" installs. "YES" and an empty answer keep 0.8.0, and every answer exits 0.
  for (const Case c : {Case{"y", true}, Case{"YES", false}, Case{"", false}}) {
    SCOPED_TRACE(c.answer);
    UpdateWorld w;
    PtyRunOptions o;
    o.program = w.link.string();
    o.args = {"update"};
    o.env = {{"QUILLHART_UPDATE_MODE", "prompt"}};
    auto term = start_on_terminal(w.sb, o);
    ASSERT_TRUE(term->wait_for("Install quillhart 0.9.0 (you have 0.8.0)? [y/N] ")) << term->output();
    // "\r" is the Enter key on the pseudo-terminal.
    term->type(std::string(c.answer) + "\r");
    EXPECT_EQ(term->wait_exit(), 0) << term->output();
    if (c.installs) {
      EXPECT_NE(term->output().find("Installed quillhart 0.9.0"), std::string::npos) << term->output();
      EXPECT_EQ(w.state().current, "0.9.0\n");
    } else {
      EXPECT_NE(term->output().find("quillhart 0.9.0 is available (you have 0.8.0)"), std::string::npos);
      EXPECT_EQ(w.state().current, "0.8.0\n");
    }
  }
}

TEST(UpdateCli, CheckRecordsWhatItSawForDoctor) {
  UpdateWorld w;
  const InstallState before = w.state();
  const RunResult json = w.run({"update", "--check", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const std::string file = read_all(w.sb.data_home() / "update-status.json");
  // ordered_json keeps keys in printed order, so the key list below checks the order, not only the
  // set.
  const auto printed = nlohmann::ordered_json::parse(json.out);
  const auto stored = nlohmann::ordered_json::parse(file);
  std::vector<std::string> keys;
  for (const auto& [k, v] : printed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "checked_at", "current", "latest", "channel",
                                            "update_available", "source"}));
  // checked_at is left out: only the other fields must match between output and file.
  for (const char* key : {"schema_version", "current", "latest", "channel", "update_available", "source"}) {
    EXPECT_EQ(printed[key], stored[key]) << key;
  }
  EXPECT_EQ(stored["latest"], "0.9.0");
  EXPECT_EQ(stored["channel"], "stable");
  EXPECT_EQ(stored["update_available"], true);
  // Pretty-printed with two-space indentation, starting with schema_version.
  EXPECT_EQ(json.out.rfind("{\n  \"schema_version\": 1,\n  \"checked_at\": \"", 0), 0u) << json.out;
  EXPECT_EQ(file.back(), '\n');
  // A check only reads the release source; the installation is unchanged.
  EXPECT_EQ(w.state(), before);

  const RunResult plain = w.run({"update", "--check"});
  EXPECT_EQ(plain.out, kNotice);
  // doctor reads the recorded status rather than checking the source again.
  const RunResult doctor = w.run({"doctor"});
  EXPECT_NE(doctor.out.find("update:\n  quillhart 0.9.0 is available (checked just now); run `quillhart update`\n"),
            std::string::npos)
      << doctor.out;
}

TEST(UpdateCli, ARunningVersionNewerThanThePublishedOneStays) {
  UpdateWorld w;
  // The pointer names 0.7.0 on the beta channel. An older published version is never installed,
  // and the messages name the channel the pointer gives.
  Publication older = w.release("0.7.0");
  older.latest["channel"] = "beta";
  publish(older, w.www);
  const RunResult r = w.run({"update", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "quillhart 0.8.0 is the latest beta release.\n");
  EXPECT_EQ(w.run({"update", "--check"}).out, "quillhart 0.8.0 is up to date (latest beta release: 0.7.0).\n");
  EXPECT_EQ(w.state().current, "0.8.0\n");
}

// The published version is the running one: whatever asks for an install,
// there is nothing to do, and nothing is downloaded or changed.
TEST(UpdateCli, ThePublishedVersionBeingTheRunningOneIsNothingToDo) {
  UpdateWorld w;
  publish(w.release("0.8.0"), w.www);
  const InstallState before = w.state();
  // Three ways to ask for an install: --yes, --yes with --force, and auto mode.
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {{"update", "--yes"}, {}},
      {{"update", "--yes", "--force"}, {}},
      {{"update"}, {{"QUILLHART_UPDATE_MODE", "auto"}}},
  };
  for (const auto& c : cases) {
    const RunResult r = w.run(c.args, c.env);
    EXPECT_EQ(r.exit_code, 0) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "quillhart 0.8.0 is the latest stable release.\n") << c.args.back();
    EXPECT_EQ(r.err, "") << c.args.back();
    // Even --force changes nothing when the published version is the running one.
    EXPECT_EQ(w.state(), before) << c.args.back();
  }
  // The check still records its result for doctor.
  const auto status = nlohmann::json::parse(read_all(w.sb.data_home() / "update-status.json"));
  EXPECT_EQ(status["latest"], "0.8.0");
  EXPECT_EQ(status["update_available"], false);
  EXPECT_EQ(w.run({"update", "--check"}).out, "quillhart 0.8.0 is up to date (latest stable release: 0.8.0).\n");
}

// Without a reachable release source the check fails with curl's message
// once, on lines of its own. The stand-in curl repeats its message as the
// real one does for each retry of a host it cannot resolve.
TEST(UpdateCli, AnUnreachableSourceShowsCurlsMessageOnce) {
  Sandbox sb;
  // A loopback port with nothing listening, so the connection is refused (curl code 7).
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  const fs::path repeating = sb.dir() / "repeating-curl";
  const std::string resolve = "curl: (6) Could not resolve host: releases.example";
  // A curl script that prints the resolve error three times and exits 6.
  sb.dir().write("repeating-curl/curl", "#!/bin/sh\nfor i in 1 2 3; do echo '" + resolve + "' >&2; done\nexit 6\n");
  // owner_all makes the script executable for its owner.
  fs::permissions(repeating / "curl", fs::perms::owner_all);
  const struct {
    const char* name;
    std::string path_prefix;
    std::string curl_says;
  } cases[] = {
      {"refused loopback port", "", "curl: (7) "},
      {"retried failure", repeating.string() + ":", resolve},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.args = {"update", "--check", "--base-url", refused};
    // An empty prefix keeps the system curl; the second case puts the repeating script first on
    // PATH.
    o.env = {{"PATH", c.path_prefix + sb.env.at("PATH")}};
    const RunResult r = sb.run(std::move(o));
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(r.err.starts_with("quillhart: could not download " + refused + "/releases/latest.json: " +
                                  c.curl_says))
        << c.name << ": " << r.err;
    // The first and last occurrence coincide, so curl's message appears exactly once.
    EXPECT_EQ(r.err.find(c.curl_says), r.err.rfind(c.curl_says)) << c.name << ": " << r.err;
    // No escaped control characters appear: curl's line breaks are not shown as escapes.
    EXPECT_EQ(r.err.find("\\u{"), std::string::npos) << c.name << ": " << r.err;
    // The whole error is a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(UpdateCli, APlainHttpSourceOnLoopbackIsAllowed) {
  UpdateWorld w;
  LoopbackHttpServer plain(serve_response_files(w.www));
  // plain.url("/") ends in a slash, but the recorded source below has none.
  const RunResult r = w.run({"update", "--check", "--base-url", plain.url("/")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kNotice);
  EXPECT_EQ(nlohmann::json::parse(read_all(w.sb.data_home() / "update-status.json"))["source"],
            "http://127.0.0.1:" + std::to_string(plain.port()));
}

// The release pointer is downloaded into a folder of the check's own under
// TMPDIR: while the server answers, there is exactly one, a real directory
// of this user with mode 0700 even under the usual umask, and it is gone
// when the check ends, however it ended. (Its name ends in a random UUID, so
// no one can plant a folder or link there ahead of it.)
TEST(UpdateCli, ThePointerIsDownloadedIntoAPrivateFolderOfItsOwn) {
  // What lstat saw of one quillhart-update-* entry while the server answered.
  struct UpdateFolder {
    bool directory = false;
    unsigned mode = 0;
    uid_t owner = 0;
  };
  struct Case {
    const char* name;
    HttpReply pointer;
    int exit_code;
    std::string err_start;
  };
  // A minimal pointer to 0.0.1, older than the running 0.8.0, so the published case ends "up to
  // date" without fetching a manifest.
  const std::string latest = R"({"schema_version":1,"version":"0.0.1","manifest":"/releases/0.0.1/release.json"})";
  const Case cases[] = {
      {"published", http_reply(200, latest), 0, ""},
      {"not published", http_reply(404, ""), 1, "quillhart: no release is published at "},
      {"not JSON", http_reply(200, "{"), 1, "quillhart: releases/latest.json is not valid JSON: "},
  };
  // Under umask 022 a new directory would be 0755, so mode 0700 can only come from the program
  // setting it.
  ScopedUmask umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const fs::path tmp = sb.dir() / "tmp";
    fs::create_directories(tmp);
    // Uses lstat, so a link in TMPDIR is recorded as a link, not as the directory it leads to.
    const auto update_folders = [&tmp] {
      std::vector<std::pair<std::string, UpdateFolder>> found;
      for (const auto& e : fs::directory_iterator(tmp)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("quillhart-update-")) continue;
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        found.push_back({name, UpdateFolder{S_ISDIR(st.st_mode), st.st_mode & 07777u, st.st_uid}});
      }
      return found;
    };
    std::mutex mu;
    std::vector<std::vector<std::pair<std::string, UpdateFolder>>> seen;
    // The handler runs on the server's thread. It takes the mutex and records the folders at the
    // moment the pointer is requested; other paths get 404.
    LoopbackHttpServer server([&](const std::string& target) {
      if (target != "/releases/latest.json") return http_reply(404, "");
      std::lock_guard lock(mu);
      seen.push_back(update_folders());
      return c.pointer;
    });
    RunOptions o;
    o.args = {"update", "--check", "--base-url", server.url("/")};
    // TMPDIR points at this sandbox's tmp, so only the check's own folders are listed.
    o.env = {{"TMPDIR", tmp.string()}};
    const RunResult r = sb.run(std::move(o));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(r.out, "quillhart 0.8.0 is up to date (latest stable release: 0.0.1).\n");
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    }

    std::lock_guard lock(mu);
    // Exactly one pointer request, and at that moment exactly one update folder.
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].size(), 1u);
    const UpdateFolder& folder = seen[0][0].second;
    EXPECT_TRUE(folder.directory) << seen[0][0].first;
    EXPECT_EQ(folder.mode, 0700u) << std::oct << folder.mode;
    EXPECT_EQ(folder.owner, ::geteuid());
    // After the command exits, no update folder is left, in the failing cases too.
    EXPECT_TRUE(update_folders().empty());
  }
}

// A job store made with SQL: one running job with no lease.
void add_running_job(const fs::path& data_home) {
  // The store has only the three columns the job check reads, made with plain SQL.
  fs::create_directories(data_home / "maintenance-claims");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_home / "maintenance-claims/maintenance-claims.sqlite3").c_str(), &db), SQLITE_OK);
  // job-1 is running with a NULL lease and holds the update. job-2 is queued and only appears in
  // the note. A failed ASSERT returns from this function, not from the test.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE jobs (job_id TEXT, state TEXT, lease_expires_at_ms INTEGER);"
                         "INSERT INTO jobs VALUES ('job-1','running',NULL),('job-2','queued',NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

TEST(UpdateCli, ARunningJobHoldsTheInstallUnlessForced) {
  UpdateWorld w;
  add_running_job(w.sb.data_home());
  const InstallState before = w.state();
  const RunResult held = w.run({"update", "--yes"});
  EXPECT_EQ(held.exit_code, 1);
  // The note about queued jobs is printed even though the install is then refused.
  EXPECT_EQ(held.out, "note: 1 queued or waiting job(s) will continue with the new version\n");
  EXPECT_EQ(held.err,
            "quillhart: refusing to replace quillhart while work is in flight: running job(s) job-1 (running). Wait "
            "for it (`quillhart maint status`), or pass --force.\n");
  EXPECT_EQ(w.state(), before);
  const RunResult forced = w.run({"update", "--yes", "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  // With --force the running job becomes a warning on standard error and the install goes ahead.
  EXPECT_EQ(forced.err, "warning: continuing despite running job(s) job-1 (running) (--force)\n");
  EXPECT_EQ(forced.out, "note: 1 queued or waiting job(s) will continue with the new version\n" +
                            installed_line(w.link) + kKeptLine);
}

// The job store of a data home whose path passes a link is read like any
// other, and its running job holds the update; a job store that is itself a
// link is not read, and holds it too.
TEST(UpdateCli, WorkInFlightIsFoundInADataHomeReachedThroughALink) {
  UpdateWorld w;
  const fs::path disk = w.sb.dir() / "other-disk";
  // disk-link leads to other-disk, qh-link to other-disk/qh, and users to the sandbox directory.
  // The targets may not exist yet; add_running_job creates them.
  fs::create_directory_symlink(disk, w.sb.dir() / "disk-link");
  fs::create_directory_symlink(disk / "qh", w.sb.dir() / "qh-link");
  fs::create_directory_symlink(w.sb.dir().path(), w.sb.dir() / "users");
  add_running_job(disk / "qh");
  // A second store under HOME, so the HOME case, whose path passes through the users link, finds a
  // running job too.
  add_running_job(w.sb.home() / ".quillhart");
  const InstallState before = w.state();
  const std::string held =
      "quillhart: refusing to replace quillhart while work is in flight: running job(s) job-1 (running). Wait for it "
      "(`quillhart maint status`), or pass --force.\n";
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    fs::path store;  // the job store the program finds
  };
  const fs::path in_store = "maintenance-claims/maintenance-claims.sqlite3";
  const std::vector<Case> cases = {
      {"QUILLHART_HOME a link", {{"QUILLHART_HOME", (w.sb.dir() / "qh-link").string()}},
       w.sb.dir() / "qh-link" / in_store},
      {"QUILLHART_HOME under a linked folder", {{"QUILLHART_HOME", (w.sb.dir() / "disk-link/qh").string()}},
       w.sb.dir() / "disk-link/qh" / in_store},
      {"HOME under a linked folder", {{"HOME", (w.sb.dir() / "users/home").string()}},
       w.sb.dir() / "users/home/.quillhart" / in_store},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops QUILLHART_HOME from the sandbox environment so that HOME decides the data home. The
    // erase lasts for later iterations, and the HOME case is the last one.
    if (c.what.starts_with("HOME")) w.sb.env.erase("QUILLHART_HOME");
    // --rollback also checks for running jobs before switching the link.
    const RunResult r = w.run({"update", "--rollback"}, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, held);
    EXPECT_EQ(w.state(), before);
  }

  // The job store itself a link to the very store: refused, not read.
  const fs::path store = disk / "qh" / in_store;
  // The store becomes a symlink to its own moved data, so the jobs are still there but the path
  // itself is a link.
  fs::rename(store, disk / "moved.sqlite3");
  fs::create_symlink(disk / "moved.sqlite3", store);
  // The error names the store by the path the program used, through qh-link, not the resolved one.
  const fs::path shown = w.sb.dir() / "qh-link" / in_store;
  const RunResult linked = w.run({"update", "--rollback"}, {{"QUILLHART_HOME", (w.sb.dir() / "qh-link").string()}});
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_EQ(linked.err, "quillhart: cannot tell whether a maintenance job is running; pass --force to continue "
                        "anyway: cannot read the job store " + shown.string() + ": " + shown.string() +
                            " is not a regular file\n");
  EXPECT_EQ(w.state(), before);
}

// Makes removing `dir` fail: a directory inside it that its owner cannot
// change, or, for root, a file the file system will not unlink. Gives the
// command that undoes it, or nothing when neither works here.
std::optional<std::vector<std::string>> make_unremovable(const Sandbox& sb, const fs::path& dir) {
  // A subdirectory holding one file. Removing the file, and so the whole tree, is what must fail.
  const fs::path inner = dir / "locked";
  fs::create_directories(inner);
  // write() takes a path relative to the sandbox directory and returns the full path.
  const fs::path file = sb.dir().write((inner / "f").lexically_relative(sb.dir().path()).string(), "x");
  RunOptions o;
  o.env = sb.env;
  if (::geteuid() != 0) {
    // 0555 takes away the write permission needed to unlink f. The returned chmod gives it back.
    fs::permissions(inner, static_cast<fs::perms>(0555));
    return std::vector<std::string>{"/bin/chmod", "755", inner.string()};
  }
  // File permissions do not stop root, so the file is marked immutable instead.
  o.program = "/usr/bin/chattr";
  o.args = {"+i", file.string()};
  // Without chattr, or where the file system refuses +i, there is no way to lock the file and the
  // caller skips.
  if (!fs::exists(o.program) || run_process(o).exit_code != 0) return std::nullopt;
  return std::vector<std::string>{"/usr/bin/chattr", "-i", file.string()};
}

TEST(UpdateCli, APruneFailureAfterTheSwitchIsAWarning) {
  UpdateWorld w;
  w.sb.dir().write("install/versions/0.7.0/quillhart", "#!/bin/sh\n");
  w.sb.dir().write("qh-home/service/mcp-serve.json", "{}");
  // The old 0.7.0 becomes the version the prune step cannot remove.
  const auto undo = make_unremovable(w.sb, w.root / "versions/0.7.0");
  if (!undo) GTEST_SKIP() << "no way to make a directory unremovable here";
  const RunResult r = w.run({"update", "--yes"});
  RunOptions u;
  u.program = (*undo)[0];
  // The lock is undone right after the run, before any ASSERT can end the test, so the sandbox can
  // still be cleaned up.
  u.args.assign(undo->begin() + 1, undo->end());
  EXPECT_EQ(run_process(u).exit_code, 0);

  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, installed_line(w.link) + kKeptLine + kRestartHint);
  // The link switch already happened: the prune failure is a warning, and the command still exits
  // 0.
  EXPECT_EQ(r.err.rfind("warning: quillhart 0.9.0 is installed, but older versions could not be removed: ", 0), 0u)
      << r.err;
  // The warning, the OS error included, is a single line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_EQ(w.state().current, "0.9.0\n");
  // The status is still recorded as up to date despite the warning.
  EXPECT_EQ(nlohmann::json::parse(read_all(w.sb.data_home() / "update-status.json"))["update_available"], false);
}

}  // namespace
}  // namespace qh::test
