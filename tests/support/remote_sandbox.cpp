/*
 * Sets up a host sandbox and a client sandbox whose environment sends remote commands to the host.
 * Helpers run quillhart remote on either side and pick apart what it prints.
 */
#include "support/remote_sandbox.h"

#include "support/build_paths.h"

#include <stdexcept>

#include "core/hash.h"

namespace qh::test {

namespace fs = std::filesystem;

RemoteSandbox::RemoteSandbox() {
  // canonical resolves any symlinks in the temporary home, so project() holds the resolved path.
  project_ = fs::canonical(host_.sb().home()) / "shop";
  fs::create_directories(project_);
  // fixtures/remote goes first so its ssh is found before any system one; the QH_REMOTE variables
  // point it at the host sandbox's folders.
  client_.env["PATH"] = (fixtures_dir() / "remote").string() + ":" + client_.env["PATH"];
  client_.env["QH_SSH_STANDIN_HOST"] = "build-box";
  client_.env["QH_REMOTE_HOME"] = host_.sb().home().string();
  client_.env["QH_REMOTE_DATA_HOME"] = host_.sb().data_home().string();
  client_.env["PS1"] = "$ ";
}

RunResult RemoteSandbox::helper(const std::string& input) const {
  RunOptions o;
  o.args = {"remote", "helper"};
  o.stdin_data = input;
  o.cwd = host_.sb().home();
  return host_.sb().run(std::move(o));
}

RunResult RemoteSandbox::remote(std::vector<std::string> args, const std::string& input,
                                const std::map<std::string, std::string>& env) const {
  RunOptions o;
  o.args = std::move(args);
  // Runs through client_.run, so env is merged over the client's environment.
  o.args.insert(o.args.begin(), "remote");
  o.stdin_data = input;
  o.env = env;
  return client_.run(std::move(o));
}

std::string RemoteSandbox::add_lab() {
  RunResult r = remote({"add", "lab", "build-box", project_.string(), "--binary", qh::test::quillhart_binary()});
  if (r.exit_code != 0) throw std::runtime_error("remote add: " + r.err);
  // add prints JSON on standard output; a reply without an id throws from at().
  return nlohmann::json::parse(r.out).at("id").get<std::string>();
}

std::string remote_request_line(const std::string& id, const std::string& workspace, const std::string& operation) {
  // id and workspace are JSON-encoded by dump, which adds quotes and escapes, while operation is
  // pasted in as it is and must already be JSON text.
  return R"({"id":)" + nlohmann::json(id).dump() + R"(,"workspace":)" + nlohmann::json(workspace).dump() +
         R"(,"operation":)" + operation + "}\n";
}

nlohmann::json remote_reply_of(const RunResult& r) {
  try {
    return nlohmann::json::parse(r.out);
  } catch (const std::exception& e) {
    throw std::runtime_error("no reply (" + std::string(e.what()) + "): out=" + r.out + " err=" + r.err);
  }
}

std::string remote_announced_request(const RunResult& r) {
  const std::string prefix = "Remote request ";
  const size_t at = r.err.find(prefix);
  if (at == std::string::npos) return {};
  // Returns empty when the prefix is absent; otherwise the 36 characters after it, or fewer if the
  // text ends sooner.
  return r.err.substr(at + prefix.size(), 36);
}

std::string remote_chunks_text(const nlohmann::json& read_result) {
  std::string out;
  for (const auto& chunk : read_result.at("chunks")) {
    auto bytes = base64_decode(chunk.at("data").get<std::string>());
    if (!bytes.ok()) throw std::runtime_error("chunk is not base64");
    out += *bytes;
  }
  return out;
}

}  // namespace qh::test
