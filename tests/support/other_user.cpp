/*
 * Makes a folder under /tmp that every user may enter, copies the program into it, and checks that
 * uid 65534 can run the copy through setpriv. Filesystem failures while making the folder throw.
 * Later failures (not root, no setpriv, copy failed, probe failed) only record a reason in
 * unavailable_, and the constructor returns early, so program_ may stay empty. run() builds each
 * setpriv call from program_ and root_.
 */
#include "support/other_user.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "support/build_paths.h"

namespace qh::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

}  // namespace

OtherUser::OtherUser() {
  static std::atomic<int> serial{0};
  // The process id plus a counter shared by every object in the process keeps two objects from
  // sharing a folder. remove_all clears a folder left by an earlier process that had the same id.
  root_ = fs::path("/tmp") / ("qh-other-user-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  fs::remove_all(root_);
  fs::create_directories(root_ / "bin");
  using fs::perms;
  const perms everyone_enters =
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
  fs::permissions(root_, everyone_enters);
  fs::permissions(root_ / "bin", everyone_enters);
  if (::geteuid() != 0) {
    unavailable_ = "needs root to run a program as another user";
    return;
  }
  if (::access(kSetpriv, X_OK) != 0) {
    unavailable_ = "setpriv is not installed";
    return;
  }
  program_ = root_ / "bin" / "quillhart";
  std::error_code ec;
  fs::copy_file(qh::test::quillhart_binary(), program_, ec);
  if (ec) {
    unavailable_ = "could not copy the program: " + ec.message();
    return;
  }
  fs::permissions(program_, everyone_enters);
  // The probe runs the copy as nobody with root_ as its data home, so a copy that cannot start is
  // reported before any test uses it.
  const RunResult probe = run({"--version"}, root_);
  if (probe.exit_code != 0) unavailable_ = "user nobody cannot run a copy of the program: " + probe.err;
}

OtherUser::~OtherUser() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

RunResult OtherUser::run(const std::vector<std::string>& args, const fs::path& data_home, const fs::path& cwd) const {
  RunOptions o;
  o.program = kSetpriv;
  // Real and effective user and group ids become 65534, and supplementary groups are dropped so no
  // group of root's still grants access.
  o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", program_.string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env["QUILLHART_HOME"] = data_home.string();
  o.env["HOME"] = root_.string();
  o.env["PATH"] = "/usr/bin:/bin";
  o.cwd = cwd.empty() ? root_ : cwd;
  return run_process(o);
}

void OtherUser::give(const fs::path& path) {
  const auto own = [](const fs::path& p) {
    if (::lchown(p.c_str(), kUid, kUid) != 0) throw std::system_error(errno, std::generic_category(), p.string());
  };
  own(path);
  // A link to a folder is chowned itself but never walked; only a real folder's contents are
  // visited.
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) own(entry.path());
}

}  // namespace qh::test
