/*
 * Picks which installed agent serves as dot's brain and which model it runs with, then caches that
 * pick. dot_choose_brain first reads the configured model: the environment variable wins, and a
 * "brain model" fact in user memory is the fallback. It then checks one process-wide cache entry,
 * keyed by the requested kind and that model. On a miss it tries the requested kind, or walks
 * kBrainOrder through dot_brain_for. dot_brain_for locates the install and, for OpenCode or Kilo
 * without a model, runs the program's "models" listing to pick a free model. The cache entry is
 * fresh for 600 seconds and guarded by a mutex; two test hooks replace its clock or clear it.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "base/never_destroyed.h"
#include "adapters/install/agent_install.h"
#include "core/text.h"
#include "dot/memory.h"
#include "dot/plan/brain.h"
#include "logging/log_macros.h"
#include "process_group/bounded.h"

namespace qh {

namespace {

// Longest model text brain_model_text_valid accepts; anything longer counts as no configured model
// at all.
constexpr size_t kBrainModelMaxBytes = 120;
// Time limit, in seconds, for the "models" listing run in dot_brain_for.
constexpr uint64_t kBrainModelsListSeconds = 30;
// A cached choice at least this old is ignored and computed again.
constexpr auto kBrainChoiceFresh = std::chrono::seconds(600);

// Holds at most one choice, shared by every caller in the process; each read or write of clock or
// entry takes mutex.
struct BrainChoiceCache {
  std::mutex mutex;
  // Replaceable so tests can move time past kBrainChoiceFresh without waiting.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  struct Entry {
    // requested and model together are the cache key; stored is the clock reading when the entry
    // was written.
    std::optional<AgentKind> requested;
    std::optional<std::string> model;
    std::chrono::steady_clock::time_point stored;
    BrainChoice choice;
  };
  std::optional<Entry> entry;
};

BrainChoiceCache& brain_choice_cache() {
  // A function-local static, so it is built on first use, and C++ makes that first construction
  // thread-safe.
  static NeverDestroyed<BrainChoiceCache> cache;
  return *cache;
}

// "Brain_Model", "brain   model" and "brain-model" all read "brain model".
std::string brain_fact_key(std::string_view key) {
  // Lowercases, turns '-' and '_' into spaces, then rejoins the words with single spaces;
  // "Brain__Model" becomes "brain  model", then "brain model".
  std::string lowered = ascii_lower(key);
  for (char& c : lowered) {
    if (c == '-' || c == '_') c = ' ';
  }
  std::string joined;
  for (std::string_view word : split_ascii_whitespace(lowered)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

// The brain a "<brain>/..." model names, if it names one.
std::optional<AgentKind> brain_named_by_model(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  // Only the text before the first slash is parsed as a kind, so "<kind>/a/b" checks "<kind>".
  const size_t slash = model->find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto kind = agent_kind_parse(std::string_view(*model).substr(0, slash));
  // A prefix that is no kind, or a kind that is not a brain, leaves the model unnamed, so the
  // whole text later goes to any brain as is.
  if (!kind.ok() || !is_brain_kind(*kind)) return std::nullopt;
  return *kind;
}

// Comma-separated names in kBrainOrder order, used in the error for a non-brain request.
std::string brain_order_names() {
  std::string names;
  for (AgentKind kind : kBrainOrder) {
    if (!names.empty()) names += ", ";
    names += agent_kind_name(kind);
  }
  return names;
}

}  // namespace

bool brain_model_text_valid(std::string_view model) {
  // A leading '-' is refused so the text cannot be read as an option where it follows "--model";
  // only ASCII letters, digits and "-./:_" pass.
  if (model.empty() || model.size() > kBrainModelMaxBytes || model.front() == '-') return false;
  for (char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> brain_configured_model(const std::filesystem::path& data_home) {
  std::optional<std::string> candidate;
  // A blank or non-UTF-8 value falls through to the memory fact.
  const char* env = std::getenv("QUILLHART_DOT_MODEL");
  if (env != nullptr && is_valid_utf8(env) && !trim(env).empty()) {
    candidate = std::string(trim(env));
  } else {
    auto text = memory_read_file(user_memory_path(data_home));
    // Unreadable memory is only logged; the parse below then sees empty text and finds no fact.
    if (!text.ok()) QH_LOG_DEBUG("user memory unreadable for the brain model: {}", text.error().to_string());
    for (const auto& [key, value] : memory_parse_facts(text.ok() ? std::string_view(*text) : std::string_view())) {
      // The first fact whose key normalizes to "brain model" wins; later ones are ignored.
      if (brain_fact_key(key) == "brain model") {
        candidate = std::string(trim(value));
        break;
      }
    }
  }
  // An invalid value gives no model rather than an error, and an invalid environment value does
  // not fall back to memory.
  if (candidate && !brain_model_text_valid(*candidate)) return std::nullopt;
  return candidate;
}

std::vector<std::string> brain_free_models(std::string_view listing) {
  std::vector<std::string> models;
  for (std::string_view line : text_lines(listing)) {
    // Handles listings with CRLF line ends.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    // Keeps only lines that contain a slash and "free" in any case; the model is the line's first
    // word.
    if (line.find('/') == std::string_view::npos || ascii_lower(line).find("free") == std::string::npos) continue;
    const auto words = split_ascii_whitespace(line);
    if (words.empty()) continue;
    const std::string lower = ascii_lower(words.front());
    // Models whose names contain these substrings are skipped even when listed as free.
    if (lower.find("nemotron") != std::string::npos || lower.find("ling-") != std::string::npos) continue;
    models.emplace_back(words.front());
  }
  return models;
}

std::optional<std::string> brain_model_for(AgentKind kind, const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  const auto named = brain_named_by_model(model);
  // A model that names no brain is passed unchanged to every kind.
  if (!named) return model;
  // A model prefixed by another brain is hidden from this kind, which then runs with its default
  // or a listed free model.
  if (*named != kind) return std::nullopt;
  const std::string rest = model->substr(model->find('/') + 1);
  const bool free_kind = kind == AgentKind::OpenCode || kind == AgentKind::Kilo;
  // For OpenCode and Kilo, "<kind>/a" keeps its prefix because the listed models carry one, while
  // "<kind>/a/b" becomes "a/b"; other kinds always drop the prefix.
  if (free_kind && rest.find('/') == std::string::npos) return model;
  return rest;
}

std::optional<BrainChoice> dot_brain_for(const std::filesystem::path& data_home, AgentKind kind,
                                         const std::optional<std::string>& model) {
  if (!is_brain_kind(kind)) return std::nullopt;
  const auto install = locate_agent_install(data_home, kind);
  if (!install) return std::nullopt;
  BrainChoice choice;
  choice.kind = kind;
  choice.program = install->binary_path;
  choice.free = kind == AgentKind::OpenCode || kind == AgentKind::Kilo;
  choice.model = brain_model_for(kind, model);
  // Paid kinds run on their default model when none is set; the free kinds need one, so the
  // listing is fetched.
  if (choice.model || !choice.free) return choice;
  auto listing = run_bounded_command({install->binary_path.string(), "models"}, kBrainModelsListSeconds);
  if (!listing.ok()) {
    QH_LOG_DEBUG("{} lists no models: {}", agent_kind_name(kind), listing.error().to_string());
    // A failed listing makes this kind unavailable, so the caller's walk moves on to the next
    // kind.
    return std::nullopt;
  }
  const auto models = brain_free_models(listing->out_text());
  if (models.empty()) {
    QH_LOG_DEBUG("{} lists no free model", agent_kind_name(kind));
    return std::nullopt;
  }
  // Starts with the first free model; the first one whose name contains "auto" (in any case)
  // replaces it.
  choice.model = models.front();
  for (const auto& m : models) {
    if (ascii_lower(m).find("auto") != std::string::npos) {
      choice.model = m;
      break;
    }
  }
  return choice;
}

Result<BrainChoice> dot_choose_brain(const std::filesystem::path& data_home, std::optional<AgentKind> requested) {
  const std::optional<std::string> model = brain_configured_model(data_home);
  BrainChoiceCache& cache = brain_choice_cache();
  {
    const std::lock_guard lock(cache.mutex);
    // A hit needs all three: a fresh entry, the same requested kind and the same model. The lock
    // is released before the slow work, so two misses may both compute, and the last one to store
    // wins.
    if (cache.entry && cache.clock() - cache.entry->stored < kBrainChoiceFresh &&
        cache.entry->requested == requested && cache.entry->model == model) {
      return cache.entry->choice;
    }
  }
  std::optional<BrainChoice> choice;
  if (requested) {
    const std::string name(agent_kind_name(*requested));
    if (!is_brain_kind(*requested)) {
      return AppError(fmt::format("{} cannot be dot's brain; choose one of {}", name, brain_order_names()));
    }
    choice = dot_brain_for(data_home, *requested, model);
    if (!choice) {
      const bool free_kind = *requested == AgentKind::OpenCode || *requested == AgentKind::Kilo;
      if (free_kind) return AppError(fmt::format("{} is not installed or lists no free model today", name));
      return AppError(fmt::format("{} is not installed", name));
    }
  } else {
    // A model that names a brain tries that kind first; if it is absent, the walk goes on with the
    // same model.
    if (auto named = brain_named_by_model(model)) choice = dot_brain_for(data_home, *named, model);
    for (AgentKind kind : kBrainOrder) {
      if (choice) break;
      choice = dot_brain_for(data_home, kind, model);
    }
    if (!choice) return AppError("no brain found: install OpenCode, Kilo CLI, Claude Code, Codex or Copilot CLI, then retry");
  }
  // An automatic pick of a paid kind with no model is never stored, so it is located again on each
  // call.
  if (requested || model || choice->free) {
    const std::lock_guard lock(cache.mutex);
    cache.entry = BrainChoiceCache::Entry{requested, model, cache.clock(), *choice};
  }
  return *choice;
}

// Test hook: later cache reads and writes use this clock.
void set_brain_choice_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
  BrainChoiceCache& cache = brain_choice_cache();
  const std::lock_guard lock(cache.mutex);
  cache.clock = std::move(clock);
}

void reset_brain_choice_cache_for_tests() {
  BrainChoiceCache& cache = brain_choice_cache();
  const std::lock_guard lock(cache.mutex);
  cache.entry.reset();
}

std::vector<AgentKind> dot_installed_agents(const std::filesystem::path& data_home) {
  std::vector<AgentKind> kinds;
  for (AgentKind kind : kAllAgents) {
    // Hermes is never reported as installed here.
    if (kind == AgentKind::Hermes) continue;
    if (locate_agent_install(data_home, kind)) kinds.push_back(kind);
  }
  return kinds;
}

std::string brain_label(const BrainChoice& brain) {
  const std::string_view name = agent_kind_name(brain.kind);
  const std::string_view paid = brain.free ? "free" : "your subscription";
  // Gives "name (model, free)" or "name (your subscription)", depending on whether a model is set.
  if (brain.model) return fmt::format("{} ({}, {})", name, *brain.model, paid);
  return fmt::format("{} ({})", name, paid);
}

}  // namespace qh
