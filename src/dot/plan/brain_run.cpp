/*
 * Runs a chosen brain program once on a prompt and turns its output into an answer or a readable
 * error. run_brain makes a private scratch folder and snapshots the user memory file and, if a
 * project is given, the project memory file. It then builds arguments with brain_args and spawns
 * the child in a new session with a scrubbed environment and piped output. The prompt goes in
 * either as an argument or over stdin from a writer thread, and the run is waited on under a time
 * and output bound. Afterwards, whatever the outcome, any memory file the brain changed is put
 * back under the memory writer lock, and the folder is removed. Failures are described by
 * brain_failure_detail, which prefers a usage-limit message with its reset time.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <thread>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/local_time.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "provider_driver/agent_output.h"
#include "dot/memory.h"
#include "dot/plan/brain.h"
#include "limits/limit_detector.h"
#include "logging/log_macros.h"
#include "process_group/child_command.h"
#include "process_group/child_env.h"
#include "process_group/child_process.h"
#include "provider_driver/child_environment.h"
#include "redact/output_redaction.h"

namespace qh {

namespace {

// Memory files are a few kilobytes; this only bounds a wrong file.
constexpr size_t kBrainMemoryReadLimit = 16 * 1024 * 1024;

// Prepended to every prompt run_brain sends.
constexpr std::string_view kBrainPreamble = "You have no tools here; answer from the text below only.\n\n";

// Each phrase completes "<display name> ..." in brain_limit_message.
std::string_view brain_limit_words(LimitKind kind) {
  switch (kind) {
    case LimitKind::UsageLimit: return "hit its usage limit";
    case LimitKind::RateLimit: return "is rate limited";
    case LimitKind::QuotaExhausted: return "used up its quota";
    case LimitKind::ContextFull: return "ran out of context";
    case LimitKind::AuthExpired: return "needs you to sign in again";
  }
  // Reached only for a LimitKind value that none of the cases match.
  return "hit a limit";
}

// A watched memory file as it was before the call.
struct BrainMemoryFile {
  std::filesystem::path path;
  // Missing means known absent, Unreadable means the state could not be learned and nothing will
  // be restored, and Present keeps the bytes to put back.
  enum class State { Missing, Unreadable, Present } state = State::Missing;
  std::string bytes;
};

BrainMemoryFile brain_memory_snapshot(const std::filesystem::path& path) {
  BrainMemoryFile file{path, BrainMemoryFile::State::Missing, {}};
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // Only a file known to be absent may be deleted afterwards.
    file.state = ec ? BrainMemoryFile::State::Unreadable : BrainMemoryFile::State::Missing;
    return file;
  }
  // Reads through a final symlink, up to kBrainMemoryReadLimit bytes.
  auto bytes = read_file_limited(path, kBrainMemoryReadLimit, FinalLink::Follow);
  if (!bytes.ok()) {
    QH_LOG_DEBUG("memory file {} unreadable before the brain ran: {}", path.string(), bytes.error().to_string());
    file.state = BrainMemoryFile::State::Unreadable;
    return file;
  }
  file.state = BrainMemoryFile::State::Present;
  file.bytes = std::move(bytes).value();
  return file;
}

// Puts one file back; true when it changed anything.
bool brain_memory_restore(const BrainMemoryFile& before) {
  std::error_code ec;
  const bool exists_now = std::filesystem::exists(before.path, ec);
  // Returns true even when the removal or rewrite then fails, since the brain did change the file.
  switch (before.state) {
    case BrainMemoryFile::State::Unreadable: return false;
    case BrainMemoryFile::State::Missing: {
      if (!exists_now) return false;
      auto now = read_file_limited(before.path, kBrainMemoryReadLimit, FinalLink::Follow);
      // A new file is kept only when it is recognized as this process's own memory write; an
      // unreadable new file is removed.
      if (now.ok() && memory_is_own_write(before.path, *now)) return false;
      std::filesystem::remove(before.path, ec);
      if (ec) QH_LOG_DEBUG("could not remove {}: {}", before.path.string(), ec.message());
      return true;
    }
    case BrainMemoryFile::State::Present: {
      auto now = read_file_limited(before.path, kBrainMemoryReadLimit, FinalLink::Follow);
      // An unreadable file counts as changed and is rewritten with the saved bytes at mode 0600.
      if (now.ok() && (*now == before.bytes || memory_is_own_write(before.path, *now))) return false;
      AtomicWriteOptions options = AtomicWriteOptions::bare();
      options.mode = 0600;
      if (Status ok = write_file_atomically(before.path, before.bytes, options); !ok.ok()) {
        QH_LOG_DEBUG("could not put back {}: {}", before.path.string(), ok.error().to_string());
      }
      return true;
    }
  }
  return false;
}

std::string_view last_nonempty_line(std::string_view text) {
  std::string_view last;
  for (std::string_view line : text_lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Returns the last line that has text, trimmed; this is the fallback failure detail.
    if (!trim(line).empty()) last = trim(line);
  }
  return last;
}

}  // namespace

bool is_brain_kind(AgentKind kind) {
  for (AgentKind brain : kBrainOrder) {
    if (brain == kind) return true;
  }
  return false;
}

// Per-kind flags come first, then "--model <m>" when a model is set. The prompt follows as the
// last argument unless the kind reads stdin; Codex instead ends with "-". For example, Copilot
// with model m gets "--output-format json -p --model m <prompt>".
BrainArgs brain_args(AgentKind kind, const std::optional<std::string>& model, const std::string& prompt) {
  BrainArgs out;
  switch (kind) {
    case AgentKind::Claude:
      out.args = {"-p", "--output-format", "json", "--permission-mode", "dontAsk"};
      out.prompt_on_stdin = true;
      break;
    case AgentKind::Codex:
      out.args = {"--ask-for-approval", "never", "exec", "--json", "--sandbox", "read-only"};
      out.prompt_on_stdin = true;
      break;
    case AgentKind::OpenCode: out.args = {"run", "--format", "json"}; break;
    case AgentKind::Kilo:
      out.args = {"run", "--auto", "--format", "json"};
      out.prompt_on_stdin = true;
      break;
    case AgentKind::Copilot: out.args = {"--output-format", "json", "-p"}; break;
    // Any other kind gets no flags and receives the prompt as its only argument.
    default: break;
  }
  if (model) {
    out.args.emplace_back("--model");
    out.args.push_back(*model);
  }
  if (kind == AgentKind::Codex) {
    out.args.emplace_back("-");
  } else if (!out.prompt_on_stdin) {
    out.args.push_back(prompt);
  }
  return out;
}

std::string brain_display_name(AgentKind kind) {
  if (kind == AgentKind::OpenCode) return "OpenCode";
  std::string name(agent_kind_name(kind));
  // Uppercases a lowercase ASCII first letter; OpenCode is handled above because its inner capital
  // cannot be derived this way.
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

std::string brain_limit_message(AgentKind kind, const LimitEvent& event, uint64_t now_unix) {
  std::string message = fmt::format("{} {}", brain_display_name(kind), brain_limit_words(event.kind));
  // With no reset time, or one not after now, the message has no reset part.
  if (!event.resets_at_unix || *event.resets_at_unix <= now_unix) return message;
  const auto reset = local_date_time(static_cast<int64_t>(*event.resets_at_unix));
  const auto now = local_date_time(static_cast<int64_t>(now_unix));
  if (!reset || !now) return message;
  std::string day = "at";
  // A reset on the same local day reads "resets at 14:05"; on another day the weekday replaces
  // "at", as in "resets Tue 09:00".
  if (reset->year != now->year || reset->month != now->month || reset->day != now->day) {
    static constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    using namespace std::chrono;
    // sys_days turns the local civil date into a weekday; c_encoding gives 0 for Sunday, matching
    // the table order.
    const weekday wd{sys_days{year{reset->year} / month{static_cast<unsigned>(reset->month)} /
                              std::chrono::day{static_cast<unsigned>(reset->day)}}};
    day = kWeekdays[wd.c_encoding()];
  }
  return fmt::format("{}, resets {} {:02}:{:02}", message, day, reset->hour, reset->minute);
}

std::string brain_failure_detail(AgentKind kind, std::string_view out, std::string_view err,
                                 std::optional<int> exit_code, uint64_t now_unix) {
  const std::optional<std::string> error_text = agent_output_error_text(out);
  std::string detail;
  // The error text parsed from stdout is preferred, then stderr, then the last stdout line;
  // control characters are escaped in each.
  if (error_text && !trim(*error_text).empty()) {
    detail = escape_control_chars_by_line(trim(*error_text));
  } else if (!trim(err).empty()) {
    detail = escape_control_chars_by_line(trim(err));
  } else {
    detail = escape_control_chars_by_line(last_nonempty_line(out));
  }
  if (detail.empty()) {
    // An empty exit code means the child was stopped by a signal.
    detail = exit_code ? fmt::format("no output, exit status {}", *exit_code) : "no output, stopped by a signal";
  }
  // Limit detection scans only stderr and the parsed error text, not the whole stdout; a detected
  // limit replaces the detail.
  const std::string scanned = fmt::format("{}\n{}\n", err, error_text.value_or(""));
  LimitDetector detector(kind);
  if (auto event = detect_usage_limit(detector, scanned, now_unix)) return brain_limit_message(kind, *event, now_unix);
  // Only the ordinary detail is truncated, with a marker, to kBrainDetailMaxBytes.
  if (detail.size() > kBrainDetailMaxBytes) return truncate_with_marker(detail, kBrainDetailMaxBytes);
  return detail;
}

Result<std::string> run_brain(const std::filesystem::path& data_home, const BrainChoice& brain,
                              const std::optional<std::filesystem::path>& project, std::string_view prompt,
                              uint64_t time_limit_seconds) {
  // A fresh uuid folder per run, so concurrent runs never share a scratch folder.
  const std::filesystem::path folder = data_home / "brain-cwd" / uuid_v4();
  if (Status made = create_private_dirs(folder); !made.ok()) {
    return AppError::from_errno(made.error().os_error(),
                                fmt::format("could not make the brain's folder {}", display_path(folder)));
  }
  std::vector<BrainMemoryFile> memory;
  memory.push_back(brain_memory_snapshot(user_memory_path(data_home)));
  // Snapshots are taken before the spawn, so anything the brain writes differs from them.
  if (project) memory.push_back(brain_memory_snapshot(project_memory_path(*project)));

  auto outcome = [&]() -> Result<std::string> {
    const std::string text = std::string(kBrainPreamble) + std::string(prompt);
    BrainArgs args = brain_args(brain.kind, brain.model, text);
    ChildCommand command = command_scrub_agent_env(brain.program, folder);
    sanitized_child_env(command, ChildEnvScrub::GithubTokens);
    // QUILLHART_DOT=1 is set in the child's environment.
    command.args(args.args).env_set("QUILLHART_DOT", "1");
    command.stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).grouping(ProcessGrouping::NewSession);
    UniqueFd write_end;
    UniqueFd read_end;
    if (args.prompt_on_stdin) {
      int fds[2];
      // O_CLOEXEC keeps both ends out of the child except through the stdin assignment.
      if (::pipe2(fds, O_CLOEXEC) != 0) return AppError::from_errno(errno, "could not make the brain's input pipe");
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
      command.stdin_fd(read_end.get());
    } else {
      command.stdin_mode(Stdio::Null);
    }
    auto spawned = command.spawn();
    // Closes the parent's read end right after the spawn, so writes fail instead of blocking once
    // the child stops reading.
    read_end.reset();
    if (!spawned.ok()) {
      return std::move(spawned).error().context(fmt::format("could not start brain {}", display_path(brain.program)));
    }
    ChildProcess child = std::move(spawned).value();
    // The prompt goes in from a thread of its own, so a brain that talks
    // before it has read everything cannot stall on a full pipe.
    std::thread writer;
    if (write_end) {
      // The thread owns the write end; closing it when the write finishes gives the child
      // end-of-file.
      writer = std::thread([fd = std::move(write_end), text]() mutable {
        if (Status written = write_all_to_child(fd.get(), text); !written.ok()) {
          QH_LOG_DEBUG("brain prompt not written in full: {}", written.error().to_string());
        }
      });
    }
    auto run = run_bounded_command(child, time_limit_seconds, kBrainOutputCap);
    // Joined after the run ends, so the thread never outlives the lambda; a write to a child that
    // already exited only logs.
    if (writer.joinable()) writer.join();
    if (!run.ok()) return std::move(run).error();
    const std::string name(agent_kind_name(brain.kind));
    // Any end other than a normal exit is reported as a timeout.
    if (run->end != ChildEnd::Exited) {
      return AppError(fmt::format("brain {} timed out after {}s", name, time_limit_seconds));
    }
    const std::string out = redact_output_env_secrets(run->out);
    const std::optional<int> code = run->exit_code();
    const bool exited_zero = code == 0;
    // Claude can exit 0 while its JSON reports an error, so that case is treated as a failure.
    const bool reported_error = brain.kind == AgentKind::Claude && agent_output_error_text(out).has_value();
    if (exited_zero && !reported_error) {
      if (auto answer = agent_output_extract_text(brain.kind, out)) return std::move(*answer);
      return AppError(fmt::format("brain {} returned no text", name));
    }
    // Stderr is read and redacted only on the failure path.
    const std::string err = redact_output_env_secrets(run->err);
    return AppError(fmt::format("brain {} failed: {}", name, brain_failure_detail(brain.kind, out, err, code,
                                                                               unix_now_secs())));
  }();

  bool restored = false;
  {
    // Not in the middle of a write of this process's own memory writer.
    const auto writing = memory_writer_lock();
    // restored sits on the right of ||, so every file is restored even after one already returned
    // true.
    for (const auto& file : memory) restored = brain_memory_restore(file) || restored;
  }
  if (restored) std::fputs("quillhart: the brain touched memory; restored\n", stderr);
  std::error_code ec;
  // Runs after outcome is computed, so the folder is removed on success and failure alike.
  std::filesystem::remove_all(folder, ec);
  if (ec) QH_LOG_DEBUG("could not remove the brain's folder {}: {}", folder.string(), ec.message());
  return outcome;
}

}  // namespace qh
