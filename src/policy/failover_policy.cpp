/*
 * Reads, merges and writes the failover policy. Loading runs read_policy_file, which applies the
 * size cap and UTF-8 check and treats a missing file as nothing. Then parse_policy_text turns the
 * TOML into a PartialPolicy key by key, and apply lays it over a Policy that starts from the
 * defaults. The effective policy applies the global file, then the project file, and only then
 * drops repeated agents. Saving dedupes a copy, renders three lines that parse_policy_text reads
 * back, and replaces the global file atomically.
 */
#include "policy/failover_policy.h"

#include <algorithm>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/files.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// A policy file holds three short keys; anything far larger is not one.
constexpr size_t kMaxPolicyBytes = 1 << 20;

AppError wrong_type(std::string_view key, std::string_view expected) {
  return AppError(fmt::format("invalid type for key `{}`, expected {}", key, expected));
}

Result<FailoverMode> read_mode(const toml::node& node) {
  const auto* s = node.as_string();
  if (!s) return wrong_type("mode", "a string");
  auto mode = failover_mode_from_name(s->get());
  // Matching is exact, so "Auto" or " auto" is rejected here with the list of accepted values.
  if (!mode) return AppError(fmt::format("unknown variant `{}` for key `mode`, expected one of `off`, `suggest`, `auto`", s->get()));
  return *mode;
}

Result<std::vector<AgentKind>> read_order(const toml::node& node) {
  const auto* arr = node.as_array();
  if (!arr) return wrong_type("order", "an array of agent names");
  std::vector<AgentKind> order;
  // The first item that is not a known agent name fails the whole key, so no partial order is
  // kept. An empty array gives an empty order.
  for (const toml::node& item : *arr) {
    const auto* s = item.as_string();
    if (!s) return wrong_type("order", "an array of agent names");
    auto agent = agent_kind_from_name(s->get());
    if (!agent) {
      return AppError(fmt::format("unknown agent `{}` in key `order`, expected one of {}", s->get(),
                                  agent_kind_names_joined()));
    }
    order.push_back(*agent);
  }
  return order;
}

// The file's text; nothing when it does not exist.
Result<std::optional<std::string>> read_policy_file(const fs::path& path) {
  auto text = read_file_limited(path, kMaxPolicyBytes, FinalLink::Follow);
  if (!text.ok()) {
    // Only a missing file counts as absent. Any other read error, such as a permission error,
    // fails with the path as context.
    if (text.error().os_error() == ENOENT) return std::optional<std::string>();
    return std::move(text).error().context(fmt::format("could not read {}", display_path(path)));
  }
  // Checked before parsing, so bad bytes are reported with this message and not as a TOML syntax
  // error.
  if (!is_valid_utf8(*text)) {
    return AppError("stream did not contain valid UTF-8").context(fmt::format("could not read {}", display_path(path)));
  }
  return std::optional<std::string>(std::move(text).value());
}

Result<std::optional<PartialPolicy>> load_partial(const fs::path& path) {
  QH_TRY_ASSIGN(text, read_policy_file(path));
  // A missing file yields nothing, and the caller keeps whatever it already has.
  if (!text) return std::optional<PartialPolicy>();
  auto parsed = parse_policy_text(*text, path.native());
  if (!parsed.ok()) return std::move(parsed).error().context(fmt::format("corrupt policy file at {}", display_path(path)));
  return std::optional<PartialPolicy>(std::move(parsed).value());
}

void apply(Policy& policy, PartialPolicy partial) {
  // Each key that is present replaces the earlier value, even an empty order. An absent key keeps
  // the earlier value.
  if (partial.mode) policy.mode = *partial.mode;
  if (partial.order) policy.order = std::move(*partial.order);
  if (partial.skip_busy) policy.skip_busy = *partial.skip_busy;
}

}  // namespace

fs::path global_policy_path(const fs::path& data_home) { return data_home / "policy.toml"; }

fs::path project_policy_path(const fs::path& project_dir) { return project_dir / ".quillhart" / "policy.toml"; }

void dedupe_policy_order(Policy& policy) {
  std::vector<AgentKind> kept;
  // Keeps the first occurrence of each agent, so [b, a, b] becomes [b, a].
  for (AgentKind a : policy.order) {
    if (std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
  }
  policy.order = std::move(kept);
}

Result<PartialPolicy> parse_policy_text(std::string_view text, std::string_view source_name) {
  toml::table root;
  try {
    // On bad syntax toml::parse throws parse_error, which is turned into an error carrying the
    // position where the problem begins.
    root = toml::parse(text, source_name);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return AppError(fmt::format("{} at line {} column {}", e.description(), at.line, at.column));
  }
  PartialPolicy out;
  // get() returns null for an absent key, which leaves that field unset. Keys other than these
  // three are never read.
  if (const toml::node* n = root.get("mode")) {
    QH_TRY_ASSIGN(mode, read_mode(*n));
    out.mode = mode;
  }
  if (const toml::node* n = root.get("order")) {
    QH_TRY_ASSIGN(order, read_order(*n));
    out.order = std::move(order);
  }
  if (const toml::node* n = root.get("skip_busy")) {
    const auto* b = n->as_boolean();
    if (!b) return wrong_type("skip_busy", "a boolean");
    out.skip_busy = b->get();
  }
  return out;
}

Result<Policy> load_global_policy(const fs::path& path) {
  // The order is not deduped here, so callers that edit and save see the file's repeats.
  Policy policy;
  QH_TRY_ASSIGN(partial, load_partial(path));
  if (partial) apply(policy, std::move(*partial));
  return policy;
}

Result<Policy> load_effective_policy(const fs::path& data_home, const fs::path& project_dir) {
  // A global failure returns before the project file is read.
  QH_TRY_ASSIGN(policy, load_global_policy(global_policy_path(data_home)));
  QH_TRY_ASSIGN(project, load_partial(project_policy_path(project_dir)));
  if (project) apply(policy, std::move(*project));
  // Deduped only after both files are applied, so repeats in a project order are dropped too.
  dedupe_policy_order(policy);
  return policy;
}

std::string render_policy_toml(const Policy& policy) {
  std::string order;
  for (AgentKind a : policy.order) {
    if (!order.empty()) order += ", ";
    order += fmt::format("\"{}\"", agent_kind_name(a));
  }
  // With the defaults this gives mode = "suggest", the full agent list as order, and skip_busy =
  // true, one key per line.
  return fmt::format("mode = \"{}\"\norder = [{}]\nskip_busy = {}\n", failover_mode_name(policy.mode), order,
                     policy.skip_busy ? "true" : "false");
}

Status save_global_policy(const fs::path& data_home, const Policy& policy) {
  Policy copy = policy;
  dedupe_policy_order(copy);
  const std::string text = render_policy_toml(copy);
  const fs::path path = global_policy_path(data_home);
  // The directory is created here, which is why the atomic write below is told not to create
  // parents.
  QH_TRY_STATUS(create_private_dirs(path.parent_path()).context("create policy directory"));
  AtomicWriteOptions options;
  options.create_parents = false;
  options.create_failure = "write temporary policy file {}";
  // A failed write reports the same message as a failed creation of the temporary file.
  options.write_failure = options.create_failure;
  options.install_failure = "install policy file {}";
  return write_file_atomically(path, text, options);
}

}  // namespace qh
