/*
 * Defines the fixed table of configuration keys. Each row gives a kind, bounds, a default, the
 * dotted name, two texts, an optional environment variable and a flag. Small constexpr helpers
 * build the bounds and defaults so each row stays compact. Allowed names and default lists are
 * spans into static arrays in this file. Lookup scans the table by name, and a spec's index is its
 * offset from the table's start.
 */
#include "config/config_registry.h"

namespace qh {

namespace {

using K = ConfigKeyKind;
using D = ConfigDefault::Kind;

constexpr std::string_view kLogFormats[] = {"text", "json"};
constexpr std::string_view kLogLevels[] = {"error", "warn", "info", "debug", "trace"};
constexpr std::string_view kProviders[] = {"claude", "codex"};
constexpr std::string_view kDefaultPriority[] = {"claude"};
constexpr std::string_view kTransports[] = {"stdio", "http"};
constexpr std::string_view kUpdateModes[] = {"off", "notify", "auto"};

// Bounds hold either an integer range with no names, or a set of allowed names with the range left
// at 0, 0.
constexpr ConfigBounds none() { return {}; }
constexpr ConfigBounds range(int64_t lo, int64_t hi) { return {lo, hi, {}}; }
constexpr ConfigBounds one_of(std::span<const std::string_view> values) { return {0, 0, values}; }

constexpr ConfigDefault unset() { return {}; }
// A default stores a kind tag plus one filled member; clone_config_default_value reads only the
// member its tag names.
constexpr ConfigDefault integer(int64_t v) { return {D::Integer, v, false, {}}; }
constexpr ConfigDefault boolean(bool v) { return {D::Bool, 0, v, {}}; }
constexpr ConfigDefault list(std::span<const std::string_view> v) { return {D::List, 0, false, v}; }

// Shown in the unknown-section message and kept apart from the rows, so a new first key component
// must be added here as well.
constexpr std::string_view kSections[] = {"auth",      "jobs",   "log",       "paths", "providers",
                                          "retention", "server", "telemetry", "update"};

}  // namespace

// Row order fixes the order of EffectiveConfig entries and of the key names suggested for an
// unknown key. The rows are sorted by key name. E.g. jobs.max_handoffs allows 0 to 1 with a
// default of 1.
const std::array<ConfigKeySpec, kConfigKeyCount> CONFIG_KEYS = {{
    {K::Path, none(), unset(), "auth.store_dir", "", "Remote-access key store directory.", std::nullopt, false},
    {K::Integer, range(1, 16), unset(), "jobs.concurrency", "", "Jobs one runner works on at once.", std::nullopt,
     false},
    {K::Integer, range(0, 1), integer(1), "jobs.max_handoffs", "maint enroll",
     "Provider handoffs a new enrollment allows; capped below its provider count.", "QUILLHART_JOBS_MAX_HANDOFFS",
     true},
    {K::Integer, range(1, 10800), integer(3600), "jobs.timeout_seconds", "maint enroll",
     "Wall-clock limit of one job in a new enrollment.", "QUILLHART_JOBS_TIMEOUT_SECONDS", true},
    {K::Enumeration, one_of(kLogFormats), unset(), "log.format", "", "Log line format.", std::nullopt, false},
    {K::Enumeration, one_of(kLogLevels), unset(), "log.level", "", "Lowest log level written.", std::nullopt, false},
    {K::Path, none(), unset(), "paths.worktree_dir", "",
     "Where job clones live; today always $QUILLHART_HOME/maintenance-work.", std::nullopt, false},
    {K::Path, none(), unset(), "providers.paths.claude", "",
     "Pinned Claude Code binary; until wired, set QUILLHART_CLAUDE_BIN.", std::nullopt, false},
    {K::Path, none(), unset(), "providers.paths.codex", "",
     "Pinned Codex binary; until wired, set QUILLHART_CODEX_BIN.", std::nullopt, false},
    {K::ProviderList, one_of(kProviders), list(kDefaultPriority), "providers.priority", "maint enroll",
     "Providers a new enrollment uses, first choice first (claude, codex).", "QUILLHART_PROVIDERS_PRIORITY", true},
    {K::Integer, range(1, 2700), integer(1800), "providers.timeout_seconds", "maint enroll",
     "Per-attempt provider limit in a new enrollment.", "QUILLHART_PROVIDERS_TIMEOUT_SECONDS", true},
    {K::Bool, none(), boolean(false), "retention.include_evidence", "cleanup",
     "Whether cleanup also plans removal of finished jobs' evidence.", "QUILLHART_RETENTION_INCLUDE_EVIDENCE", false},
    {K::Integer, range(0, 1000), integer(5), "retention.keep", "cleanup",
     "Newest finished jobs per repository cleanup never touches.", "QUILLHART_RETENTION_KEEP", false},
    {K::Integer, range(1, 3650), integer(30), "retention.older_than_days", "cleanup",
     "Age after which cleanup plans removal.", "QUILLHART_RETENTION_OLDER_THAN_DAYS", false},
    {K::Address, none(), unset(), "server.bind", "",
     "MCP HTTP bind address; today `quillhart mcp serve --bind` (default 127.0.0.1:8090).", std::nullopt, false},
    {K::Enumeration, one_of(kTransports), unset(), "server.transport", "",
     "MCP transport; today `quillhart mcp` is stdio and `quillhart mcp serve` is HTTP.", std::nullopt, false},
    {K::AlwaysFalseBool, none(), boolean(false), "telemetry.enabled", "nothing (Quillhart sends no telemetry)",
     "Always false.", std::nullopt, false},
    {K::Enumeration, one_of(kUpdateModes), unset(), "update.mode", "", "How the CLI updates itself.", std::nullopt,
     false},
}};

// Matches the exact full name only, so a section name such as "providers" returns nullptr, as does
// any unknown key.
const ConfigKeySpec* config_key_find(std::string_view key) {
  for (const auto& spec : CONFIG_KEYS) {
    if (spec.key == key) return &spec;
  }
  return nullptr;
}

// Pointer difference; the spec must be an element of CONFIG_KEYS itself, e.g. &CONFIG_KEYS[2]
// gives 2.
size_t config_key_index(const ConfigKeySpec& spec) { return static_cast<size_t>(&spec - CONFIG_KEYS.data()); }

// A view over a static array, valid for the whole program.
std::span<const std::string_view> config_sections() { return kSections; }

}  // namespace qh
