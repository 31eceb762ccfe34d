// Bindings of agent sessions to their native sessions, over stores that the
// stand-in agent writes from inside real terminals.

#include "daemon/sessions/binding_resolution.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "core/random.h"
#include "daemon/sessions/binding_made.h"
#include "daemon/sessions/housekeeping.h"
#include "daemon/sessions/launch_preparation.h"
#include "daemon/sessions/record_loader.h"
#include "daemon/sessions/session_create.h"
#include "daemon/sessions/session_lifecycle.h"
#include "daemon/sessions/session_record.h"
#include "support/pty_sessions.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

class Bindings : public ::testing::Test {
 protected:
  std::shared_ptr<DaemonSession> create_claude(bool fresh = true) {
    auto s = test::created_session(
        *registry, daemon_create_handler(*registry, sb.spec(TerminalTarget::of(AgentKind::Claude), fresh)));
    if (!s) return nullptr;
    EXPECT_TRUE(test::wait_for_session_output(*s, "ready")) << test::session_output_text(*s);
    return s;
  }

  // Has the stand-in save a native session (of the given id) and gives its id.
  std::string save(DaemonSession& s, const std::string& id = "") {
    // Keeps the output length from before typing, so the search below sees only this command's
    // reply and never an earlier "saved " line.
    const size_t before = test::session_output_text(s).size();
    test::type_line(s, id.empty() ? ":save" : ":save " + id);
    std::string saved;
    EXPECT_TRUE(test::wait_for([&] {
      const std::string out = test::session_output_text(s).substr(before);
      const size_t at = out.find("saved ");
      // The search keeps waiting until "saved " appears and its line ends in "\r\n". For example,
      // with out = "saved abc\r\n", at is 0 and end is 9, so substr(6, 3) gives "abc"; 6 is the
      // length of "saved ".
      const size_t end = at == std::string::npos ? at : out.find("\r\n", at);
      if (end == std::string::npos) return false;
      saved = out.substr(at + 6, end - at - 6);
      return true;
    }));
    // If the wait times out, a failure is recorded and an empty string is returned.
    return saved;
  }

  Result<ProviderSessionBindingSnapshot> resolve(DaemonSession& s) {
    return daemon_resolve_binding_handler(*registry, s.id());
  }

  // Gives a placeholder for origins that are not exact, so a comparison with an id fails with
  // readable output instead of std::get throwing.
  static std::string exact_id(const ProviderSessionBindingSnapshot& b) {
    const auto* exact = std::get_if<ExactOrigin>(&b.origin);
    return exact ? exact->session.id : std::string("(not exact)");
  }

  // Marking a session stopped does not set closed_at at once, so this polls until it is set. Later
  // sessions rely on the first one being closed before they resolve or resume.
  void stop_and_wait_closed(DaemonSession& s) {
    session_mark_stopped(s);
    ASSERT_TRUE(test::wait_for([&] { return session_binding_snapshot(s)->closed_at.has_value(); }));
  }

  test::SessionSandbox sb;
  // Declared after sb, so sb is built first and load_registry reads an existing sandbox.
  std::shared_ptr<SessionRegistry> registry = sb.load_registry();
};

// Both sessions are fresh in the same project, so neither one's save can be told apart from the
// other's. Each resolve fails with the same message, and that message is mirrored in
// recovery_error.
TEST_F(Bindings, TwoNewSessionsOfOneProjectCannotTellTheirSessionsApart) {
  auto a = create_claude();
  auto b = create_claude();
  ASSERT_TRUE(a && b);
  save(*a);
  save(*b);
  for (auto* s : {a.get(), b.get()}) {
    auto resolved = resolve(*s);
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().to_string(),
              "cannot identify this claude session safely: another new session exists for this workspace; resume "
              "an explicit native session before handing off");
    EXPECT_EQ(session_info_snapshot(*s).recovery_error, resolved.error().to_string());
  }
  session_mark_stopped(*a);
  session_mark_stopped(*b);
}

TEST_F(Bindings, ASessionThatSavedNothingSaysSoUntilItSaves) {
  auto a = create_claude();
  ASSERT_TRUE(a);
  // Before any save, resolving fails with the waiting message rather than the ambiguity message,
  // because there is no competing session.
  auto early = resolve(*a);
  ASSERT_FALSE(early.ok());
  const std::string waiting =
      "claude has not persisted an identifiable session for this terminal yet; send a task and wait for it to save "
      "before handing off";
  EXPECT_EQ(early.error().to_string(), waiting);
  EXPECT_EQ(session_info_snapshot(*a).recovery_error, waiting);
  // The sweep keeps trying and keeps the reason.
  daemon_sweep_sessions(*registry);
  EXPECT_EQ(session_info_snapshot(*a).recovery_error, waiting);

  // After a save, a sweep binds the session exactly, clears recovery_error and writes the binding
  // to the session's record file straight away.
  const std::string id = save(*a);
  daemon_sweep_sessions(*registry);
  const SessionInfo info = session_info_snapshot(*a);
  ASSERT_TRUE(info.native_session.has_value());
  EXPECT_EQ(info.native_session->id, id);
  EXPECT_EQ(info.recovery_error, std::nullopt);
  // The record holds the exact binding at once.
  auto record = session_record_parse(test::read_all(sb.records_dir() / (a->id() + ".json")));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->info.native_session, info.native_session);
  session_mark_stopped(*a);
}

// Once the first session is closed it no longer competes, so the second resolves to its own save.
// The first still resolves to its own id afterwards.
TEST_F(Bindings, SessionsOneAfterTheOtherEachResolveToTheirOwn) {
  auto a = create_claude();
  ASSERT_TRUE(a);
  const std::string first = save(*a);
  stop_and_wait_closed(*a);
  auto b = create_claude();
  ASSERT_TRUE(b);
  const std::string second = save(*b);
  ASSERT_NE(first, second);
  auto rb = resolve(*b);
  ASSERT_TRUE(rb.ok()) << rb.error().to_string();
  EXPECT_EQ(exact_id(*rb), second);
  auto ra = resolve(*a);
  ASSERT_TRUE(ra.ok()) << ra.error().to_string();
  EXPECT_EQ(exact_id(*ra), first);
  session_mark_stopped(*b);
}

// Runs without a terminal. The binding started 100 seconds ago, and ref gives each store file an
// updated time of now. The last argument lists ids that are already taken as exact, so s1 is
// dropped and only s2 is left.
TEST_F(Bindings, AnotherSessionsExactIdentityIsNeverACandidate) {
  const auto now = session_time_now();
  ProviderSessionBindingSnapshot mine;
  mine.token = uuid_v4();
  mine.agent = AgentKind::Claude;
  mine.cwd = sb.project();
  mine.origin = FreshOrigin{{}, {}, SessionTime{now.secs - 100, 0}};
  auto ref = [&](const std::string& id) {
    return session_ref_from_parts(id, sb.project(), "/store/" + id + ".jsonl", now);
  };
  ProviderSessionBindingSnapshot theirs = mine;
  theirs.token = uuid_v4();
  theirs.origin = ExactOrigin{ref("s1")};
  const auto candidates =
      fresh_binding_candidates(mine, std::get<FreshOrigin>(mine.origin), {ref("s1"), ref("s2")}, {"s1"});
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].id, "s2");
  // A session of the binding's baseline, or updated before it started, is
  // not one either.
  auto& fresh = std::get<FreshOrigin>(mine.origin);
  // The baseline entry matches s2 by id even though its path differs. s3 was updated 200 seconds
  // ago, before the binding started, so all three are excluded.
  fresh.baseline.insert(BindingIdentity{"s2", "/elsewhere"});
  SessionRef old = ref("s3");
  old.updated_at = SessionTime{now.secs - 200, 0};
  EXPECT_TRUE(fresh_binding_candidates(mine, fresh, {ref("s1"), ref("s2"), old}, {"s1"}).empty());
}

TEST_F(Bindings, ANativeSessionContinuedFromTheBaselineIsNeverChosen) {
  // A native session of the project before the terminal started.
  auto earlier = create_claude();
  ASSERT_TRUE(earlier);
  const std::string old = save(*earlier);
  stop_and_wait_closed(*earlier);
  // Removed from the registry, the earlier session no longer counts as a competitor; only its
  // native session in the store remains, in the new terminal's baseline.
  ASSERT_TRUE(registry->remove(earlier->id()));

  auto a = create_claude();
  ASSERT_TRUE(a);
  // Saving under the baseline id is not a new native session, so resolution still reports that
  // nothing has been persisted; only a new save resolves.
  save(*a, old);  // the agent continues the old conversation
  auto resolved = resolve(*a);
  ASSERT_FALSE(resolved.ok());
  EXPECT_NE(resolved.error().to_string().find("has not persisted"), std::string::npos);
  const std::string mine = save(*a);
  resolved = resolve(*a);
  ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();
  EXPECT_EQ(exact_id(*resolved), mine);
  session_mark_stopped(*a);
}

// A resumed launch picks the project's newest native session, which the first terminal holds
// exactly. The refused create leaves the registry at one session.
TEST_F(Bindings, ASecondManagedWriterOfAConversationIsRefused) {
  auto a = create_claude();
  ASSERT_TRUE(a);
  const std::string id = save(*a);
  ASSERT_TRUE(resolve(*a).ok());
  // Resuming the newest native session of the project would make a second
  // writer of the conversation the first terminal holds.
  auto second = daemon_create_handler(*registry, sb.spec(TerminalTarget::of(AgentKind::Claude), false));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "Native conversation " + id +
                                            " already has or may have a managed writer in session " + a->id() +
                                            "; attach to it, or resolve/stop the existing session before resuming");
  EXPECT_EQ(registry->size(), 1u);
  // Once the first has ended, the conversation can be resumed.
  stop_and_wait_closed(*a);
  auto resumed = daemon_create_handler(*registry, sb.spec(TerminalTarget::of(AgentKind::Claude), false));
  ASSERT_TRUE(resumed.ok()) << resumed.error().to_string();
  ASSERT_TRUE(resumed->native_session.has_value());
  EXPECT_EQ(resumed->native_session->id, id);
  auto s = registry->find(resumed->id);
  ASSERT_TRUE(test::wait_for_session_output(*s, "arg 2: " + id));
  EXPECT_NE(test::session_output_text(*s).find("arg 1: --resume"), std::string::npos);
  session_mark_stopped(*s);
}

// A snapshot with another token is refused as a change of ownership, and one with another exact id
// is refused as a change of identity. The stored binding stays as it was after both.
TEST_F(Bindings, StoringRefusesAnotherOwnerOrAnotherExactIdentity) {
  auto a = create_claude();
  ASSERT_TRUE(a);
  save(*a);
  auto resolved = resolve(*a);
  ASSERT_TRUE(resolved.ok());
  ProviderSessionBindingSnapshot stranger = *resolved;
  stranger.token = uuid_v4();
  auto refused = session_store_binding(*a, stranger);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Refusing to replace native binding ownership");
  ProviderSessionBindingSnapshot other = *resolved;
  std::get<ExactOrigin>(other.origin).session.id = "another";
  refused = session_store_binding(*a, other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Refusing to replace exact native session identity");
  EXPECT_EQ(session_binding_snapshot(*a), *resolved);
  session_mark_stopped(*a);
}

// Resolves against an empty inventory; an untracked origin fails, and its diagnostic is embedded
// in the message.
TEST_F(Bindings, AnUntrackedBindingNeverResolvesAndSaysWhy) {
  ProviderSessionBindingSnapshot b;
  b.token = uuid_v4();
  b.agent = AgentKind::Codex;
  b.binary_path = "/bin/codex";
  b.config_dir = "/cfg";
  b.cwd = sb.project();
  b.origin = UntrackedOrigin{"store unreadable"};
  auto r = binding_resolve_against(b, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Handoff is unavailable for this codex terminal because its native session inventory could not be read "
            "at launch: store unreadable. The terminal can still be used. Repair the provider's local session "
            "store, then close and reopen its tab before handing off.");
}

// --- Bindings the daemon makes stay loadable ------------------------------------

ProviderSessionBindingSnapshot sample_binding(const std::filesystem::path& cwd) {
  // A fresh binding that starts now with an empty baseline; callers give the cwd and replace the
  // origin as needed.
  ProviderSessionBindingSnapshot b;
  b.token = uuid_v4();
  b.agent = AgentKind::Claude;
  b.binary_path = "/bin/claude";
  b.config_dir = "/cfg";
  b.version = "1.0";
  b.cwd = cwd;
  b.origin = FreshOrigin{{}, {}, session_time_now()};
  return b;
}

// Returns "(tracked)" for any origin that is not untracked, so tests can compare with a plain
// string.
std::string untracked_text(const ProviderSessionBindingSnapshot& b) {
  const auto* u = std::get_if<UntrackedOrigin>(&b.origin);
  return u ? u->diagnostic : std::string("(tracked)");
}

// Relative program and configuration paths are made absolute against the current directory, and an
// empty config_dir becomes that directory. The version is cut to kBindingMaxVersionBytes, and the
// origin stays fresh.
TEST(BindingLimits, BindingsAreBroughtWithinWhatTheLoaderAccepts) {
  test::TempDir tmp;
  // Relative program and configuration paths, and an over-long version.
  ProviderSessionBindingSnapshot b = sample_binding(tmp.path());
  b.binary_path = "bin/claude";
  b.config_dir = "";
  b.version = std::string(5000, 'v');
  auto fixed = binding_within_limits(b);
  EXPECT_EQ(fixed.binary_path, std::filesystem::current_path() / "bin/claude");
  EXPECT_EQ(fixed.config_dir, std::filesystem::current_path());
  EXPECT_EQ(fixed.version.size(), kBindingMaxVersionBytes);
  EXPECT_TRUE(std::holds_alternative<FreshOrigin>(fixed.origin));
  EXPECT_TRUE(validate_provider_binding(fixed).ok());

  struct BindingResolutionCase {
    std::string name;
    BindingOrigin origin;
    std::string text;
  };
  FreshOrigin too_many;
  // 0 through 10,000 inclusive is 10,001 paths, one more than the 10,000 in the case name.
  for (int i = 0; i <= 10'000; ++i) too_many.baseline_paths.insert("/store/" + std::to_string(i) + ".jsonl");
  FreshOrigin relative;
  relative.baseline_paths.insert("store/x.jsonl");
  SessionRef bad_id = session_ref_from_parts("-rm", tmp.path(), "/store/a.jsonl", session_time_now());
  SessionRef huge_title = session_ref_from_parts("abc", tmp.path(), "/store/a.jsonl", session_time_now());
  huge_title.title = std::string(1'100'000, 't');
  const BindingResolutionCase cases[] = {
      {"over 10,000 store files", too_many, "Provider inventory exceeds binding limit"},
      {"a relative store path", relative, "Provider inventory paths must be absolute"},
      {"an inventory error over 16 KiB", UntrackedOrigin{std::string(20'000, 'e')},
       "Provider inventory diagnostic is too long"},
      {"a native id like an option", ExactOrigin{bad_id}, "Invalid native session identity"},
      {"a reply over one frame", ExactOrigin{huge_title}, "Provider binding exceeds its size limit"},
  };
  // Each over-limit origin is replaced by an untracked one with its reason. The result still
  // validates and keeps the input's token.
  for (const BindingResolutionCase& c : cases) {
    ProviderSessionBindingSnapshot in = sample_binding(tmp.path());
    in.origin = c.origin;
    const auto out = binding_within_limits(in);
    EXPECT_EQ(untracked_text(out), c.text) << c.name;
    EXPECT_TRUE(validate_provider_binding(out).ok()) << c.name;
    EXPECT_EQ(out.token, in.token) << c.name;
  }
}

// 10,001 empty session files in another project of the store still let creation succeed, but the
// binding is made untracked. Reloading the records afterwards must succeed with that one session.
TEST_F(Bindings, AHugeStoreMakesTheTerminalUntrackedAndTheDaemonStillStarts) {
  // Over 10,000 session files across every project of the store.
  const auto projects = sb.claude_store() / "projects" / "-elsewhere";
  std::filesystem::create_directories(projects);
  for (int i = 0; i <= 10'000; ++i) {
    const auto file = projects / (std::to_string(i) + ".jsonl");
    ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  auto a = create_claude();
  ASSERT_TRUE(a);
  EXPECT_EQ(untracked_text(*session_binding_snapshot(*a)), "Provider inventory exceeds binding limit");
  session_mark_stopped(*a);
  ASSERT_TRUE(test::wait_for([&] { return session_binding_snapshot(*a)->closed_at.has_value(); }));
  auto restarted = daemon_load_session_records(sb.daemon_dir(), std::make_shared<DaemonSessionLauncher>(sb.data_home()),
                                               kOutputRingCapacity, 0ns);
  ASSERT_TRUE(restarted.ok()) << restarted.error().to_string();
  EXPECT_EQ((*restarted)->size(), 1u);
}

TEST_F(Bindings, ARelativeProgramOverrideStillLaunchesAndBindsAbsolutely) {
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(sb.root());
  test::ScopedEnv relative("QUILLHART_CLAUDE_BIN", "bin/claude");
  auto a = create_claude();
  // Restores the directory before the ASSERT, since an ASSERT failure returns early and would
  // leave the process in the sandbox root.
  std::filesystem::current_path(here);
  ASSERT_TRUE(a);
  const auto binding = *session_binding_snapshot(*a);
  // The relative override, resolved against the sandbox root, is stored as an absolute path that
  // validates.
  EXPECT_EQ(binding.binary_path, sb.root() / "bin/claude");
  EXPECT_TRUE(validate_provider_binding(binding).ok());
  session_mark_stopped(*a);
}

// A baseline grown to 10,001 identities is not refused. It is stored as untracked with
// kBaselineFullText, and the stored value is what the session snapshot returns.
TEST_F(Bindings, AGrownBaselineIsStoredAsUntrackedWithItsOwnReason) {
  auto a = create_claude();
  ASSERT_TRUE(a);
  ProviderSessionBindingSnapshot grown = *session_binding_snapshot(*a);
  auto& fresh = std::get<FreshOrigin>(grown.origin);
  for (int i = 0; i <= 10'000; ++i) {
    fresh.baseline.insert(BindingIdentity{"id" + std::to_string(i), "/store/" + std::to_string(i)});
  }
  auto stored = session_store_binding(*a, grown);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_EQ(untracked_text(*stored), std::string(kBaselineFullText));
  EXPECT_EQ(session_binding_snapshot(*a), *stored);
  session_mark_stopped(*a);
}

}  // namespace
}  // namespace qh
