/*
 * Builds a release tree for update tests and serves it over HTTPS. run_tool runs openssl and tar
 * as child processes and throws on any failure. sound_publication fills a Publication whose
 * manifest, checksum list and archive agree, and replace_archive keeps them agreeing when the
 * archive changes. publish writes each published path as a complete HTTP response file under www,
 * which TlsFileServer serves through openssl s_server in its own process group.
 */
#include "support/release_server.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/hash.h"
#include "platform/build_host.h"
#include "process_group/bounded.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "support/temp_dir.h"

namespace qh::test {

namespace fs = std::filesystem;

namespace {

// argv[0] is the program and the rest its arguments; a failure to run or a non-zero exit becomes
// an exception carrying the tool's name and its error text, so callers need no checks of their
// own.
void run_tool(const std::vector<std::string>& argv, const fs::path& cwd) {
  ChildCommand cmd(argv[0]);
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.current_dir(cwd);
  auto run = run_workspace_command(cmd, 60, kBoundedCommandOutputCap);
  if (!run.ok()) throw std::runtime_error(argv[0] + ": " + run.error().to_string());
  if (run->exit_code() != 0) throw std::runtime_error(argv[0] + " failed: " + run->err_text());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

TestCertificate make_test_certificate(const fs::path& dir) {
  fs::create_directories(dir);
  TestCertificate c{dir / "cert.pem", dir / "key.pem"};
  // -nodes leaves the key unencrypted so s_server can load it without a passphrase, and the
  // subjectAltName covers both hosts that base() can put in a URL.
  run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", c.key.string(), "-out", c.cert.string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost"},
           dir);
  return c;
}

std::string make_tar_gz(const fs::path& scratch, const std::map<std::string, std::string>& entries) {
  const fs::path top = scratch / "archive-top";
  // The top folder is cleared first so entries from an earlier call in the same scratch never get
  // into this archive; the archive file itself is overwritten on each call.
  fs::remove_all(top);
  fs::create_directories(top);
  std::vector<std::string> argv = {"tar", "-czf", (scratch / "archive.tar.gz").string(), "-C", top.string()};
  for (const auto& [name, content] : entries) {
    // Example: the entry {"bin", "->quillhart"} becomes a symbolic link named bin whose target is
    // quillhart, relative to the link's own folder.
    if (content.starts_with("->")) {
      fs::create_symlink(content.substr(2), top / name);
    } else {
      write_bytes(top / name, content);
      fs::permissions(top / name, static_cast<fs::perms>(0755));
    }
    argv.push_back(name);
  }
  run_tool(argv, scratch);
  return read_all(scratch / "archive.tar.gz");
}

Publication sound_publication(const fs::path& scratch, const std::string& version,
                              const std::optional<std::string>& program_body) {
  Publication p;
  p.version = version;
  p.target = std::string(platform::build_target_name());
  // Example: version 1.2.0 on target T gives quillhart-1.2.0-T.tar.gz, the name that the
  // manifest's second artifact and the checksum list both use.
  p.archive_name = "quillhart-" + version + "-" + p.target + ".tar.gz";
  const std::string body = program_body.value_or("echo 'quillhart " + version + "'\n");
  p.latest = {{"schema_version", 1}, {"version", version}, {"manifest", "/releases/" + version + "/release.json"}};
  p.manifest = {{"schema_version", 1},
                {"name", "quillhart"},
                {"version", version},
                {"channel", "stable"},
                {"commit", "0123abc"},
                {"created_at", "2026-05-01T10:00:00Z"},
                {"artifacts",
                 {{{"target", "aarch64-apple-darwin"},
                   {"file", "quillhart-" + version + "-aarch64-apple-darwin.tar.gz"},
                   {"sha256", std::string(64, 'a')},
                   {"size", 1000}},
                  {{"target", p.target}, {"file", p.archive_name}}}}};
  replace_archive(p, make_tar_gz(scratch, {{"quillhart", "#!/bin/sh\n" + body}}));
  return p;
}

void replace_archive(Publication& p, std::string archive) {
  p.archive = std::move(archive);
  const std::string digest = sha256_hex(p.archive);
  // Index 1 is this target's artifact because sound_publication lists the other target first, so a
  // manifest that a test reorders gets the digest and size in the wrong entry.
  p.manifest["artifacts"][1]["sha256"] = digest;
  p.manifest["artifacts"][1]["size"] = p.archive.size();
  // Two lines in sha256sum format (digest, two spaces, file name): the other target's 64-character
  // digest first, then this archive's real digest.
  p.sums = std::string(64, 'a') + "  quillhart-" + p.version + "-aarch64-apple-darwin.tar.gz\n" + digest + "  " +
           p.archive_name + "\n";
}

std::string http_response(int status, const std::string& body) {
  // The headers are part of the file because s_server -HTTP sends file contents as they are;
  // Content-Length counts only the body's bytes.
  return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void publish(const Publication& release, const fs::path& www) {
  // Only the releases folder is cleared, so a folder from an earlier version cannot keep
  // answering, while other files under www stay.
  fs::remove_all(www / "releases");
  const std::string dir = "/releases/" + release.version + "/";
  std::map<std::string, std::string> files = {
      {"/releases/latest.json", http_response(200, release.latest.dump())},
      {dir + "release.json", http_response(200, release.manifest.dump())},
      {dir + "SHA256SUMS", http_response(200, release.sums)},
      {dir + release.archive_name, http_response(200, release.archive)},
  };
  for (const auto& [path, response] : release.raw) files[path] = response;
  // relative_path drops the leading slash, so each file lands below www and not at the filesystem
  // root.
  for (const auto& [path, response] : files) write_bytes(www / fs::path(path).relative_path(), response);
}

TlsFileServer::TlsFileServer(const fs::path& www, const TestCertificate& certificate) {
  fs::create_directories(www);
  ChildCommand cmd("openssl");
  cmd.args({"s_server", "-HTTP", "-accept", "127.0.0.1:0", "-cert", certificate.cert.string(), "-key",
            certificate.key.string()});
  cmd.current_dir(www).stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Null);
  // A process group of its own lets child_kill_group_and_reap end the server together with
  // anything it started.
  cmd.grouping(ProcessGrouping::NewProcessGroup);
  auto spawned = cmd.spawn();
  if (!spawned.ok()) throw std::runtime_error("openssl s_server: " + spawned.error().to_string());
  server_.emplace(std::move(spawned).value());
  // The server names its port on the line "ACCEPT 127.0.0.1:<port>".
  output_ = server_->take_stdout();
  const int out = output_.get();
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    const size_t at = seen.find("ACCEPT 127.0.0.1:");
    // Waiting for the line feed means every digit of the port has arrived; 17 is the length of the
    // prefix searched for, and stoi stops at the line end.
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(seen.substr(at + 17)));
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out, POLLIN, 0};
    char buf[512];
    // The loop gives up at the deadline, on a poll error or timeout, or when the pipe ends. port_
    // then stays 0, so the server is killed and reaped before the constructor throws with what it
    // printed.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  if (port_ == 0) {
    child_kill_group_and_reap(*server_);
    throw std::runtime_error("openssl s_server did not start: " + seen);
  }
  // The pipe stays unread from here on; the server writes one short line per
  // request it serves, far less than the pipe holds in a test.
}

TlsFileServer::~TlsFileServer() { child_kill_group_and_reap(*server_); }

std::string TlsFileServer::base(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_);
}

}  // namespace qh::test
