// Resuming an ended session: every refusal, and the resumed session on a real
// terminal continuing exactly the recorded native conversation.

#include "daemon/sessions/session_resume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "adapters/session_inventory.h"
#include "adapters/shared/claude_sessions.h"
#include "core/random.h"
#include "daemon/sessions/binding_made.h"
#include "daemon/sessions/binding_resolution.h"
#include "daemon/sessions/launch_preparation.h"
#include "daemon/sessions/session_create.h"
#include "daemon/sessions/session_lifecycle.h"
#include "daemon/sessions/session_record.h"
#include "support/pty_sessions.h"

namespace qh {
namespace {

// Each test gets a sandbox holding an agent binary that prints its arguments, a provider store and
// a records directory. registry is loaded only after the records are written, so those sessions
// are in it.
class Resume : public ::testing::Test {
 protected:
  AgentInstall install() const { return AgentInstall{sb.root() / "bin" / "claude", "1.2.3", sb.claude_store(), "env"}; }

  // A claude native session of `cwd` in the sandbox's store.
  SessionRef native_session(const std::string& id, const std::filesystem::path& cwd) const {
    // Writes a one-line session file under the store's encoded project directory, then looks it up
    // through the inventory, so the returned SessionRef is the one the adapter itself reports.
    const auto file = sb.claude_store() / "projects" / encode_claude_project_dir(cwd) / (id + ".jsonl");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"type":"user","sessionId":")" << id << R"(","cwd":")" << cwd.string() << "\"}\n";
    auto inventory = inventory_native_sessions(AgentKind::Claude, install(), cwd);
    EXPECT_TRUE(inventory.ok());
    for (const auto& ref : inventory->sessions) {
      if (ref.id == id) return ref;
    }
    // An empty ref lets the test continue and fail on its later checks.
    ADD_FAILURE() << "the store does not list " << id;
    return {};
  }

  // Writes the record of an ended claude session bound exactly to `ref`.
  std::string ended_record(const SessionRef& ref, SessionState state, std::optional<uint32_t> pid,
                           std::optional<std::filesystem::path> cwd = std::nullopt) {
    std::filesystem::create_directories(sb.records_dir());
    // An exact, closed binding. The spec's cwd defaults to the ref's own, so spec and binding
    // agree unless the caller overrides it.
    auto binding = exact_binding_new(AgentKind::Claude, install(), ref);
    binding.closed_at = session_time_now();
    auto s = session_build(uuid_v4(), sb.spec(TerminalTarget::of(AgentKind::Claude), false, cwd.value_or(ref.cwd)),
                           kOutputRingCapacity, binding, sb.records_dir());
    {
      // State, pid and ended_at are set under the lock before saving, so the record describes an
      // ended session with that process id.
      std::lock_guard lock(s->state_mutex());
      s->state().state = std::move(state);
      s->state().pid = pid;
      s->state().ended_at = unix_seconds_now();
    }
    EXPECT_TRUE(session_write_record(*s).ok());
    return s->id();
  }

  std::string refusal(const std::string& id) {
    // Returns the refusal text, and records a failure if the resume succeeded. 100×30 is the
    // requested size of the new terminal.
    auto r = daemon_resume_handler(*registry, id, 100, 30);
    if (r.ok()) {
      ADD_FAILURE() << "resumed " << id;
      return {};
    }
    return r.error().to_string();
  }

  test::SessionSandbox sb;
  std::shared_ptr<SessionRegistry> registry;
};

TEST_F(Resume, AnEndedSessionResumesExactlyItsConversationInANewSession) {
  const SessionRef ref = native_session("conv-1", sb.project());
  // The resume succeeds, so this recorded pid is not taken to be a running process.
  const std::string old = ended_record(ref, SessionState::exited(0), 99999999);
  registry = sb.load_registry();
  const SessionInfo before = session_info_snapshot(*registry->find(old));
  auto resumed = daemon_resume_handler(*registry, old, 100, 30);
  ASSERT_TRUE(resumed.ok()) << resumed.error().to_string();
  EXPECT_NE(resumed->id, old);
  ASSERT_TRUE(resumed->native_session.has_value());
  EXPECT_EQ(resumed->native_session->id, "conv-1");
  auto s = registry->find(resumed->id);
  // The new session runs the sandbox binary, whose output lists --resume and the recorded id as
  // its arguments.
  ASSERT_TRUE(test::wait_for_session_output(*s, "ready"));
  const std::string out = test::session_output_text(*s);
  EXPECT_NE(out.find("arg 1: --resume\r\narg 2: conv-1\r\n"), std::string::npos) << out;
  EXPECT_EQ(s->spec().cols, 100);
  EXPECT_EQ(s->spec().rows, 30);
  // Not fresh: the new session continues the conversation.
  EXPECT_FALSE(s->spec().fresh);
  // The old session is left as it was.
  EXPECT_EQ(session_info_snapshot(*registry->find(old)), before);
  // While the new one runs, the conversation has a writer: no second resume.
  EXPECT_EQ(refusal(old), "Native conversation conv-1 already has or may have a managed writer in session " +
                              resumed->id + "; attach to it, or resolve/stop the existing session before resuming");
  EXPECT_EQ(refusal(resumed->id), "Session is still running; attach to it instead");
  // Stopped so the process does not outlive the test.
  session_mark_stopped(*s);
}

TEST_F(Resume, AProjectReachedThroughALinkCanBeResumed) {
  const auto link = sb.root() / "link";
  std::filesystem::create_directory_symlink(sb.project(), link);
  const SessionRef ref = native_session("conv-link", link);
  const std::string old = ended_record(ref, SessionState::exited(0), std::nullopt);
  registry = sb.load_registry();
  auto resumed = daemon_resume_handler(*registry, old, 80, 24);
  ASSERT_TRUE(resumed.ok()) << resumed.error().to_string();
  // The native session was recorded under the link, and the resumed cwd keeps the link path.
  EXPECT_EQ(resumed->cwd, link);
  session_mark_stopped(*registry->find(resumed->id));
}

TEST_F(Resume, ARecordedProcessIdOfZeroBlocksNothing) {
  const SessionRef ref = native_session("conv-0", sb.project());
  // A recorded pid of 0 is not treated as a live process.
  const std::string old = ended_record(ref, SessionState::stopped(), 0);
  registry = sb.load_registry();
  auto resumed = daemon_resume_handler(*registry, old, 80, 24);
  ASSERT_TRUE(resumed.ok()) << resumed.error().to_string();
  session_mark_stopped(*registry->find(resumed->id));
}

TEST_F(Resume, EveryReasonToRefuseIsGiven) {
  const SessionRef ref = native_session("conv-2", sb.project());
  // The refusals covered: a session left pending with no pid, a recorded pid that is this test
  // process and so surely alive, and a native file deleted after recording.
  const std::string interrupted = ended_record(ref, SessionState::pending(), std::nullopt);
  const std::string alive = ended_record(ref, SessionState::exited(0), static_cast<uint32_t>(::getpid()));
  const std::string deleted_ref_id = "conv-gone";
  const SessionRef gone = native_session(deleted_ref_id, sb.project());
  const std::string vanished = ended_record(gone, SessionState::exited(0), std::nullopt);
  // Deleted after the record is written, so only revalidation at resume time finds it missing.
  std::filesystem::remove(gone.native_path);
  registry = sb.load_registry();

  EXPECT_EQ(refusal("no-such-session"), "no daemon session no-such-session");
  EXPECT_EQ(refusal(interrupted),
            "Recovery unavailable: daemon stopped before process ownership was recorded; cannot exclude a "
            "surviving writer");
  EXPECT_EQ(refusal(alive), "Previous native process may still be running; recovery cannot start a duplicate writer");
  EXPECT_EQ(refusal(vanished),
            "Native session could not be revalidated: claude session conv-gone is no longer available; refusing to "
            "use a different session");

  // A shell session has no native session to resume.
  PreparedSessionLaunch launch = shell_launch_build();
  // The shell runs /bin/true and ends at once, leaving no exact native session behind.
  launch.default_prog = false;
  launch.argv = {"/bin/true"};
  auto shell = daemon_create_prepared_handler(*registry, sb.spec(TerminalTarget::shell()), launch);
  ASSERT_TRUE(shell.ok());
  ASSERT_TRUE(test::wait_for_session_end(*registry->find(shell->id)));
  EXPECT_EQ(refusal(shell->id),
            "Recovery unavailable: no exact native session was recorded; refusing latest-session fallback");
}

TEST_F(Resume, BindingsThatNoLoaderWouldAcceptAreRefusedToo) {
  // Bindings are built by hand here. Sessions get no records directory and are inserted straight
  // into the registry, so each refusal comes from checking the binding, not from loading it.
  registry = sb.load_registry();
  const SessionRef good = native_session("conv-3", sb.project());
  struct SessionResumeCase {
    std::string name;
    std::function<void(SessionRef&)> change;
    std::string refusal;
  };
  const SessionResumeCase cases[] = {
      {"another project", [&](SessionRef& r) { r.cwd = sb.root(); },
       "Native session belongs to a different provider or project"},
      {"an option as id", [](SessionRef& r) { r.id = "--help"; }, "Invalid native session identity"},
      {"a control character",
       [](SessionRef& r) {
         r.id =
             "a\x1b"
             "b";
       },
       "Invalid native session identity"},
      {"a relative file", [](SessionRef& r) { r.native_path = "store/a.jsonl"; },
       "Native session paths must be absolute"},
  };
  for (const SessionResumeCase& c : cases) {
    // Each case starts from the valid ref and changes one field.
    SessionRef ref = good;
    c.change(ref);
    ProviderSessionBindingSnapshot binding;
    binding.token = uuid_v4();
    binding.agent = AgentKind::Claude;
    binding.binary_path = install().binary_path;
    binding.config_dir = install().config_dir;
    binding.cwd = sb.project();
    binding.origin = ExactOrigin{ref};
    auto s = session_build(uuid_v4(), sb.spec(TerminalTarget::of(AgentKind::Claude)), kOutputRingCapacity, binding,
                           std::nullopt);
    {
      std::lock_guard lock(s->state_mutex());
      // Marked exited so the refusal comes from the binding, not from the still-running check.
      s->state().state = SessionState::exited(0);
    }
    registry->insert(s);
    EXPECT_EQ(refusal(s->id()), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace qh
