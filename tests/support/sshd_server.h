#pragma once
// A real OpenSSH server on loopback for the tests of `quillhart remote`.
//
// The server runs /usr/sbin/sshd on 127.0.0.1 and a free port with a host
// key, configuration and authorized_keys of its own temporary directory;
// every session it starts gets the host's HOME and QUILLHART_HOME and
// SHELL=/bin/sh. The client home gets an ~/.ssh (a key pair, a known_hosts
// and a config naming the server "qhtest"); since /usr/bin/ssh reads ~/.ssh
// of the password entry rather than HOME, client_env() runs the client
// under nss_wrapper with the client home as the account's home. Nothing
// touches the real ~/.ssh. The server is killed when the object ends.

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace qh::test {

class LoggedChild;

class SshServer {
 public:
  // Why a real server cannot run here (no sshd, ssh-keygen or nss_wrapper,
  // or not root), or nothing when it can.
  static std::string unavailable_reason();

  // Starts the server and waits until it says it is listening; throws when
  // it does not.
  SshServer(const std::filesystem::path& host_home, const std::filesystem::path& host_data_home,
            const std::filesystem::path& client_home);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  int port() const { return port_; }
  // Settings for the client's runs: nss_wrapper's preload and files.
  std::map<std::string, std::string> client_env() const;
  // From now on every command still runs on the host, but its output is
  // thrown away and ssh exits with 255: the reply is lost on the way back.
  // (sshd reads authorized_keys at every connection.)
  void lose_replies(bool lose);
  // Kills the server (and its connections) and waits for it to end.
  void stop();
  // What the server wrote to its standard error so far.
  std::string log() const;

  // The alias of the client's ~/.ssh/config that reaches the server, and
  // one for the same server under a host key the client does not know.
  static constexpr const char* kAlias = "qhtest";
  static constexpr const char* kStrangerAlias = "qhstranger";

 private:
  void write_authorized_keys(bool lose) const;

  TempDir dir_;
  std::filesystem::path client_home_;
  int port_ = 0;
  std::unique_ptr<LoggedChild> child_;
};

}  // namespace qh::test
