/*
 * Runs daemon sessions in unit tests. SessionSandbox points HOME, the data home and both agent
 * stores at one temporary folder through scoped variables. It links both agents to the
 * agent-standin fixture. It loads registries as a starting daemon would and remembers them so its
 * destructor can stop their sessions and wait for the thread count to fall back. EventCollector
 * drains a subscriber on its own thread into shared state. The free helpers poll a session's state
 * under its mutex every 10 ms, with a 30 s default limit.
 */
#include "support/pty_sessions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/sessions/launch_preparation.h"
#include "daemon/sessions/output_ring.h"
#include "daemon/sessions/record_loader.h"
#include "daemon/sessions/session_lifecycle.h"
#include "support/run_binary.h"

namespace qh::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// done is checked before the deadline, so a condition already true gives true even with a zero
// limit.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::shared_ptr<DaemonSession> created_session(SessionRegistry& registry, const Result<SessionInfo>& info) {
  if (!info.ok()) {
    ADD_FAILURE() << info.error().to_string();
    return nullptr;
  }
  return registry.find(info->id);
}

std::chrono::steady_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

// The clock jumps by the whole duration at once, then 1 ms of real time passes so other threads
// can act. A loop sleeping an hour of clock time thus costs about a millisecond per sleep.
void ManualClock::sleep_for(std::chrono::nanoseconds duration) const {
  {
    std::lock_guard lock(mu_);
    now_ += duration;
  }
  std::this_thread::sleep_for(1ms);
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mu_);
  now_ += duration;
}

// /proc/self/task holds one entry per thread; if it cannot be opened, the count is 0.
size_t process_thread_count() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The thread count is taken before anything here can start a thread, so the destructor compares
// against the test's own starting point.
SessionSandbox::SessionSandbox() : threads_at_start_(process_thread_count()) {
  fs::create_directories(home());
  fs::create_directories(project());
  fs::create_directories(tmp_ / "bin");
  auto set = [&](const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  };
  set("HOME", home().string());
  set("QUILLHART_HOME", data_home().string());
  set("CLAUDE_CONFIG_DIR", claude_store().string());
  set("CODEX_HOME", codex_store().string());
  env_.push_back(std::make_unique<ScopedEnv>("QUILLHART_AGENT", std::nullopt));
  // Both agent names get a link to the same agent-standin fixture under tmp_/bin, and
  // QUILLHART_CLAUDE_BIN or QUILLHART_CODEX_BIN names that link.
  for (const std::string agent : {"claude", "codex"}) {
    const fs::path bin = tmp_ / "bin" / agent;
    fs::create_symlink(fixtures_dir() / "bin" / "agent-standin", bin);
    set("QUILLHART_" + std::string(agent == "claude" ? "CLAUDE" : "CODEX") + "_BIN", bin.string());
  }
  // Appended to HOME/.agent-standin.conf, so later standin_setting calls add lines after this one.
  standin_setting("STANDIN_MODE", "interactive");
}

SessionSandbox::~SessionSandbox() {
  // Sessions are stopped first, then the registries are dropped, and only then does the thread
  // count have a chance to fall.
  for (const auto& registry : registries_) {
    for (const auto& session : registry->sessions()) session_mark_stopped(*session);
  }
  registries_.clear();
  if (!wait_for([&] { return process_thread_count() <= threads_at_start_; })) {
    ADD_FAILURE() << "session threads still run after the test: " << process_thread_count() << " threads, "
                  << threads_at_start_ << " at the start";
  }
}

void SessionSandbox::standin_setting(const std::string& name, const std::string& value) const {
  std::ofstream out(home() / ".agent-standin.conf", std::ios::app);
  out << name << '=' << value << '\n';
}

std::shared_ptr<SessionRegistry> SessionSandbox::load_registry(std::shared_ptr<const MonotonicClock> clock) const {
  auto loaded = daemon_load_session_records(daemon_dir(), std::make_shared<DaemonSessionLauncher>(data_home()),
                                            kOutputRingCapacity, 0ns);
  if (!loaded.ok()) {
    ADD_FAILURE() << loaded.error().to_string();
    return nullptr;
  }
  const auto& r = *loaded;
  auto registry = std::make_shared<SessionRegistry>(r->record_dir(), r->launcher(), r->ring_capacity(), r->duration(),
                                                    std::move(clock));
  for (const auto& s : r->sessions()) registry->insert(s);
  // Kept so the destructor can stop this registry's sessions even when the test has let its
  // pointer go.
  registries_.push_back(registry);
  return registry;
}

SessionSpec SessionSandbox::spec(TerminalTarget target, bool fresh, std::optional<fs::path> cwd) const {
  SessionSpec spec;
  spec.target = target;
  spec.cwd = cwd.value_or(project());
  spec.cols = 80;
  spec.rows = 24;
  spec.fresh = fresh;
  return spec;
}

EventCollector::EventCollector(SubscriberReceiver receiver) : state_(std::make_shared<State>()) {
  // The thread holds its own copy of the shared state, so the state stays valid if the destructor
  // has to detach it.
  thread_ = std::thread([state = state_, r = std::move(receiver)]() mutable {
    while (auto event = r.recv()) {
      const bool exited = std::holds_alternative<session_event::Exited>(*event);
      {
        std::lock_guard lock(state->mu);
        state->events.push_back(std::move(*event));
      }
      // Exited is stored before the loop ends; nothing after it is taken from the queue.
      if (exited) break;
    }
    state->finished = true;
  });
}

EventCollector::~EventCollector() {
  // Joins only when the thread finished within 30 s; otherwise the test fails and the thread is
  // detached so destruction does not hang.
  if (wait_for([&] { return finished(); })) {
    thread_.join();
  } else {
    ADD_FAILURE() << "the subscriber's queue never ended";
    thread_.detach();
  }
}

std::vector<SessionEvent> EventCollector::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

std::string EventCollector::output() const {
  std::string out;
  for (const auto& e : events()) {
    if (const auto* o = std::get_if<session_event::Output>(&e)) out += *o->data;
  }
  return out;
}

bool EventCollector::wait_for_output(const std::string& text) const {
  return wait_for([&] { return output().find(text) != std::string::npos; });
}

// Nothing when the thread did not finish within 30 s, when no event came, or when the queue closed
// without ending on Exited.
std::optional<session_event::Exited> EventCollector::wait_exited() const {
  if (!wait_for([&] { return finished(); })) return std::nullopt;
  const auto all = events();
  if (all.empty()) return std::nullopt;
  if (const auto* e = std::get_if<session_event::Exited>(&all.back())) return *e;
  return std::nullopt;
}

std::string session_output_text(DaemonSession& session) {
  std::lock_guard lock(session.state_mutex());
  return ring_contents(session.state().ring);
}

bool wait_for_session_output(DaemonSession& session, const std::string& text) {
  return wait_for([&] { return session_output_text(session).find(text) != std::string::npos; });
}

bool wait_for_session_end(DaemonSession& session) {
  return wait_for([&] {
    std::lock_guard lock(session.state_mutex());
    return !session.state().state.is_live();
  });
}

void type_line(DaemonSession& session, const std::string& line) {
  // The wait result is ignored: after 30 s still pending, the write goes ahead anyway and a failed
  // write fails the test.
  wait_for([&] {
    std::lock_guard lock(session.state_mutex());
    return session.state().state.kind != SessionState::Kind::Pending;
  });
  auto written = session_write_input(session, line + "\n");
  if (!written.ok()) ADD_FAILURE() << "typing " << line << ": " << written.error().to_string();
}

}  // namespace qh::test
