/*
 * Sets up a loopback OpenSSH server for end-to-end tests: the constructor makes host and client
 * keys, writes the server's config and authorized_keys in its own temporary directory and the
 * client's ~/.ssh files under the client home, then starts sshd in the foreground and waits for
 * its listening line. Client runs need client_env(), and lose_replies() rewrites authorized_keys,
 * which sshd reads again at the next connection.
 */
#include "support/sshd_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "process_group/child_command.h"
#include "support/logged_child.h"
#include "support/loopback_http.h"  // closed_loopback_port
#include "support/run_binary.h"

namespace qh::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kNssWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

// A new ed25519 key pair at `key` and `key`.pub; the public key's line.
std::string sshd_server_keygen(const fs::path& key) {
  RunOptions o;
  o.program = kKeygen;
  o.args = {"-q", "-t", "ed25519", "-N", "", "-C", "quillhart-test", "-f", key.string()};
  RunResult r = run_process(o);
  if (r.exit_code != 0) throw std::runtime_error("ssh-keygen: " + r.err);
  std::string pub = read_all(fs::path(key.string() + ".pub"));
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  return pub;
}

fs::path sshd_server_write_private(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return path;
}

}  // namespace

std::string SshServer::unavailable_reason() {
  for (const char* p : {kSshd, kKeygen, "/usr/bin/ssh", kNssWrapper}) {
    // nss_wrapper is a library, so being readable is enough for it; the programs must be
    // executable.
    if (::access(p, X_OK) != 0 && ::access(p, R_OK) != 0) return std::string(p) + " is not installed";
  }
  if (::geteuid() != 0) return "sshd needs root to let a client log in";
  return {};
}

SshServer::SshServer(const fs::path& host_home, const fs::path& host_data_home, const fs::path& client_home)
    : client_home_(client_home) {
  // Privilege separation needs this directory when sshd runs as root.
  fs::create_directories("/run/sshd");
  const std::string host_pub = sshd_server_keygen(dir_ / "host_ed25519");
  const fs::path ssh_dir = client_home / ".ssh";
  fs::create_directories(ssh_dir);
  fs::permissions(ssh_dir, fs::perms::owner_all);
  sshd_server_keygen(ssh_dir / "id_ed25519");
  write_authorized_keys(false);

  port_ = closed_loopback_port();
  const std::string port = std::to_string(port_);
  // StrictModes no keeps sshd from refusing keys over the modes of the temporary folders; PidFile
  // none means no pid file is written; SetEnv gives each session the host's HOME and
  // QUILLHART_HOME.
  const fs::path config = dir_.write(
      "sshd_config", "Port " + port + "\nListenAddress 127.0.0.1\nHostKey " + (dir_ / "host_ed25519").string() +
                         "\nPidFile none\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                         "\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                         "PermitRootLogin prohibit-password\nStrictModes no\n"
                         "SetEnv QUILLHART_HOME=" + host_data_home.string() + " HOME=" + host_home.string() +
                         " SHELL=/bin/sh\n");

  // The client side: the account's files for nss_wrapper and its ~/.ssh.
  dir_.write("passwd", "root:x:" + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) +
                           ":root:" + client_home.string() + ":/bin/sh\n");
  // The passwd entry above names root with this process's uid and gid and the client home as its
  // home, so ssh under nss_wrapper reads that home's ~/.ssh.
  dir_.write("group", "root:x:" + std::to_string(::getgid()) + ":\n");
  sshd_server_write_private(ssh_dir / "known_hosts", "[127.0.0.1]:" + port + " " + host_pub + "\n");
  sshd_server_write_private(ssh_dir / "stranger_known_hosts", "");
  std::string ssh_config;
  // Both aliases reach the same server with the same key and user and differ only in their
  // known-hosts file; GlobalKnownHostsFile /dev/null keeps the system's list out.
  for (const auto& [alias, known] : {std::pair{kAlias, "known_hosts"}, std::pair{kStrangerAlias, "stranger_known_hosts"}}) {
    ssh_config += std::string("Host ") + alias + "\n  HostName 127.0.0.1\n  Port " + port +
                  "\n  User root\n  IdentityFile " + (ssh_dir / "id_ed25519").string() +
                  "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + (ssh_dir / known).string() +
                  "\n  GlobalKnownHostsFile /dev/null\n";
  }
  sshd_server_write_private(ssh_dir / "config", ssh_config);

  ChildCommand cmd(kSshd);
  // -D keeps sshd in the foreground as the child being watched, and -e sends its log to standard
  // error.
  cmd.args({"-D", "-e", "-f", config.string()})
      .stdin_mode(Stdio::Null)
      .stdout_mode(Stdio::Null)
      .grouping(ProcessGrouping::NewProcessGroup);
  child_ = std::make_unique<LoggedChild>(cmd, "sshd");
  const bool listening = child_->wait(
      [&](const std::string& log, bool closed) {
        return closed || log.find("Server listening on 127.0.0.1 port " + port) != std::string::npos;
      },
      std::chrono::seconds(30));
  const std::string said = child_->log();
  // A timeout and an early exit both land here; the server is stopped before the throw, since no
  // destructor runs for a constructor that throws.
  if (!listening || said.find("Server listening") == std::string::npos) {
    stop();
    throw std::runtime_error("sshd did not start listening: " + said);
  }
}

SshServer::~SshServer() { stop(); }

void SshServer::stop() {
  if (child_) child_->stop();
}

std::string SshServer::log() const { return child_ ? child_->log() : std::string(); }

std::map<std::string, std::string> SshServer::client_env() const {
  std::string asan = "verify_asan_link_order=0";
  // ASan's link-order check is turned off, since the preloaded nss_wrapper comes ahead of the ASan
  // runtime; an existing setting stays in front, e.g. "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  if (const char* v = std::getenv("ASAN_OPTIONS"); v && *v) asan = std::string(v) + ":" + asan;
  return {{"LD_PRELOAD", kNssWrapper},
          {"NSS_WRAPPER_PASSWD", (dir_ / "passwd").string()},
          {"NSS_WRAPPER_GROUP", (dir_ / "group").string()},
          {"ASAN_OPTIONS", asan}};
}

void SshServer::lose_replies(bool lose) { write_authorized_keys(lose); }

void SshServer::write_authorized_keys(bool lose) const {
  const std::string key = read_all(client_home_ / ".ssh" / "id_ed25519.pub");
  // The forced command runs the one asked for, throws its output away and
  // reports what ssh reports when the connection drops.
  const std::string prefix =
      lose ? "command=\"/bin/sh -c \\\"$SSH_ORIGINAL_COMMAND\\\" >/dev/null 2>&1; exit 255\" " : "";
  // The file is rewritten whole each time, so passing false brings back the plain key.
  dir_.write("authorized_keys", prefix + key);
}

}  // namespace qh::test
