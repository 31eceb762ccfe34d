#pragma once
// A release source for tests of `quillhart update`, on this machine only:
// a published tree the test builds (the release pointer, a manifest, a
// checksum list and an archive made with the real tar), served over HTTPS by
// `openssl s_server -HTTP` with a certificate made for 127.0.0.1 and
// localhost at test time, or over plain HTTP by the loopback server.
//
// The tree is a directory of whole HTTP responses, one file per published
// path, so a test can make any path answer 404, redirect, or send a chunked
// body by writing that file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/unique_fd.h"
#include "process_group/child_process.h"

namespace qh::test {

// A self-signed certificate for 127.0.0.1 and localhost, made by
// `openssl req -x509` into `dir` (cert.pem, key.pem).
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
TestCertificate make_test_certificate(const std::filesystem::path& dir);

// A gzip-compressed tar archive made by tar from `entries` (name below the
// archive's top, content); an entry whose content starts with "->" is a
// symbolic link to the rest. Regular entries are executable.
std::string make_tar_gz(const std::filesystem::path& scratch, const std::map<std::string, std::string>& entries);

// The pieces of one release as published, for a test to spoil before it
// publishes them.
struct Publication {
  std::string version;
  std::string target;
  std::string archive_name;  // quillhart-<version>-<target>.tar.gz
  std::string archive;       // its bytes
  nlohmann::json latest;     // releases/latest.json
  nlohmann::json manifest;   // releases/<version>/release.json
  std::string sums;          // releases/<version>/SHA256SUMS
  // Paths below the base answered with these whole responses instead.
  std::map<std::string, std::string> raw;
};

// A sound release of `version` for this build's target whose `quillhart`
// is a shell script running `program_body` (default: printing "quillhart
// <version>").
Publication sound_publication(const std::filesystem::path& scratch, const std::string& version,
                              const std::optional<std::string>& program_body = std::nullopt);

// Publishes `archive` in place of the release's archive, with the manifest
// and the checksum list telling its true digest and size.
void replace_archive(Publication& release, std::string archive);

// A whole HTTP response: status line, Content-Length, the body.
std::string http_response(int status, const std::string& body);

// Writes the release below `www` (replacing what an earlier publication
// left there).
void publish(const Publication& release, const std::filesystem::path& www);

// `openssl s_server -HTTP` serving `www` on 127.0.0.1 (port chosen by the
// system). Stopped and reaped when it goes.
class TlsFileServer {
 public:
  TlsFileServer(const std::filesystem::path& www, const TestCertificate& certificate);
  ~TlsFileServer();
  TlsFileServer(const TlsFileServer&) = delete;
  TlsFileServer& operator=(const TlsFileServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" (or "localhost").
  std::string base(const std::string& host = "127.0.0.1") const;

 private:
  std::optional<ChildProcess> server_;
  UniqueFd output_;  // the server's standard output, read only for its port
  uint16_t port_ = 0;
};

}  // namespace qh::test
