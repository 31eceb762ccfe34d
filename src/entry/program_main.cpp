#include "entry/program_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/exit_status.h"
#include "cli/run_command.h"
#include "core/hash.h"
#include "core/random.h"
#include "core/text.h"
#include "entry/hidden_workers.h"

namespace qh {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int nfd = ::open("/dev/null", O_RDWR);
      if (nfd < 0) std::abort();
      if (nfd != fd) {
        ::dup2(nfd, fd);
        ::close(nfd);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  crypto_keep_until_exit();
}

namespace {

constexpr std::string_view kSchedulerFlag = "--quillhart-scheduler";
constexpr std::string_view kGithubPollFlag = "--quillhart-github-poll";
constexpr std::string_view kAutomationWorkerFlag = "--quillhart-automation-worker";
constexpr std::string_view kConversationWorkerFlag = "--quillhart-conversation-worker";

// An id argument: UTF-8 (else `not_utf8`) and a UUID; the text as given is
// what is handed on.
Result<std::string> read_uuid_arg(const std::string& raw, const char* not_utf8) {
  if (!is_valid_utf8(raw)) return AppError(not_utf8);
  QH_TRY_STATUS(uuid_parse(raw));
  return raw;
}

Result<int64_t> read_integer(const std::string& raw) {
  auto v = parse_i64_decimal(raw);
  if (!v) return AppError("not a 64-bit decimal integer");
  return *v;
}

Status github_poll(const std::vector<std::string>& args) {
  if (args.size() != 5) return AppError("Invalid GitHub poll worker invocation");
  QH_TRY_ASSIGN(automation_id, read_uuid_arg(args[2], "Invalid automation ID"));
  if (!is_valid_utf8(args[3])) return AppError("Invalid automation version");
  QH_TRY_ASSIGN(version, read_integer(args[3]));
  QH_TRY_ASSIGN(generation, read_uuid_arg(args[4], "Invalid watch generation"));
  return run_github_poll_worker(args[1], automation_id, version, generation);
}

Status automation_worker(const std::vector<std::string>& args) {
  if (args.size() != 3) return AppError("Invalid automation worker invocation");
  QH_TRY_ASSIGN(run_id, read_uuid_arg(args[2], "Invalid run ID"));
  return run_automation_worker(args[1], run_id);
}

Status conversation_worker(const std::vector<std::string>& args) {
  if (args.size() != 4) return AppError("Invalid conversation worker invocation");
  QH_TRY_ASSIGN(conversation_id, read_uuid_arg(args[2], "Invalid conversation ID"));
  if (!is_valid_utf8(args[3])) return AppError("Invalid conversation turn");
  QH_TRY_ASSIGN(turn, read_integer(args[3]));
  if (turn < 1) return AppError("Invalid conversation turn");
  return run_conversation_worker(args[1], conversation_id, turn);
}

// The error that ends the program, on standard error. Its text may quote
// anything (a file's value, a folder's name, a path typed in), so it is
// shown by the one control-character rule; a message of several lines keeps
// its layout.
void write_error(std::string_view who, const AppError& error) {
  const std::string line = error_line(who, error.to_string()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int program_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty()) {
    const std::string_view first = args[0];
    if (first == kSchedulerFlag) {
      Status st = args.size() == 2 ? run_scheduler_worker(args[1]) : AppError("Invalid scheduler invocation");
      if (st.ok()) return 0;
      write_error("quillhart scheduler", st.error());
      return 1;
    }
    // The other workers record their own outcome; the status is all they
    // give their starter.
    if (first == kGithubPollFlag) return github_poll(args).ok() ? 0 : 1;
    if (first == kAutomationWorkerFlag) return automation_worker(args).ok() ? 0 : 1;
    if (first == kConversationWorkerFlag) return conversation_worker(args).ok() ? 0 : 1;
  }
  Status st = run_cli(argc, argv);
  if (st.ok()) return 0;
  write_error("quillhart", st.error());
  if (const auto* status = st.error().payload<ProcessExitStatus>()) return status->code;
  return 1;
}

}  // namespace qh
