/*
 * Runs the `quillhart provider` subcommands and renders the health report. provider_command_run
 * dispatches the decoded variant to run_ls, run_add, run_check or run_health. The first three work
 * on providers.json in the data home through the custom-provider load, validate and save
 * functions. run_health gathers one ProviderHealth per agent plus the process self-report, then
 * prints either an aligned text table or a pretty JSON document. Strings taken from the providers
 * file or reported by agent programs are passed through escape_control_chars before they are
 * written.
 */
#include "provider_driver/provider_command.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "adapters/agent_kind.h"
#include "core/overload.h"
#include "core/text.h"
#include "json/json_output.h"
#include "json/writer.h"
#include "provider_driver/custom_providers.h"

namespace qh {

namespace {

// Pads to a width counted in characters (not terminal cells).
std::string pad(std::string_view text, size_t width) {
  std::string out(text);
  // The count is in UTF-8 characters: "café" is 5 bytes but 4 characters, so a width of 6 appends
  // 2 spaces. Text already at or past the width is returned unchanged.
  const size_t chars = utf8_char_count(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string joined_cells(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

std::string signed_in_cell(const ProviderHealth& h) {
  // Three cases: "-" when the agent is not installed, "unknown" when the sign-in state is absent,
  // otherwise yes or no from the optional's value.
  if (!h.installed) return "-";
  if (!h.authenticated) return "unknown";
  return *h.authenticated ? "yes" : "no";
}

std::filesystem::path providers_file(const CommandContext& ctx) { return ctx.data_home / "providers.json"; }

Status run_ls(CommandContext& ctx) {
  // Entries print in file order; a load error is returned unchanged and nothing is printed.
  QH_TRY_ASSIGN(providers, load_custom_providers(providers_file(ctx)));
  for (const auto& p : providers) ctx.out << custom_provider_line(p);
  return ok_status();
}

Status run_add(const ProviderCommand::Add& add, CommandContext& ctx) {
  CustomProvider entry{add.name, add.base_url, add.api_key_env, add.models};
  // Validation comes before any file access, so a rejected entry leaves providers.json untouched.
  QH_TRY_STATUS(validate_custom_provider(entry));
  const auto path = providers_file(ctx);
  QH_TRY_ASSIGN(providers, load_custom_providers(path));
  // Adding an existing name replaces it: every entry with that name is dropped before the new one
  // is appended.
  std::erase_if(providers, [&](const CustomProvider& p) { return p.name == add.name; });
  providers.push_back(std::move(entry));
  // A single entry is already in order, so sorting is skipped.
  if (providers.size() >= 2) sort_custom_providers(providers);
  QH_TRY_STATUS(save_custom_providers(path, providers));
  ctx.out << fmt::format("Saved provider {}\n", escape_control_chars(add.name));
  return ok_status();
}

Status run_check(const ProviderCommand::Check& check, CommandContext& ctx) {
  QH_TRY_ASSIGN(providers, load_custom_providers(providers_file(ctx)));
  auto it = std::find_if(providers.begin(), providers.end(),
                         [&](const CustomProvider& p) { return p.name == check.name; });
  if (it == providers.end()) return AppError(fmt::format("no such provider: {}", check.name));
  QH_TRY_ASSIGN(result, check_custom_provider(*it));
  ctx.out << fmt::format("reachable: {}\ndetail: {}\n", result.reached, escape_control_chars_by_line(result.message));
  // key_accepted is absent when no key was sent, because the named variable was unset. In that
  // case auth is reported as not tested rather than failed.
  if (!result.key_accepted) {
    ctx.out << fmt::format("auth: not tested (set {} to check)\n", escape_control_chars(it->api_key_env));
  } else {
    ctx.out << (*result.key_accepted ? "auth: ok\n" : "auth: failed (401/403)\n");
  }
  return ok_status();
}

Status run_health(const ProviderCommand::Health& health, CommandContext& ctx) {
  std::vector<ProviderHealth> reports;
  if (health.agent) {
    // no_probe is inverted into the run-probes flag. A named agent gives one report; otherwise
    // there is one report per entry of kAllAgents, in that order.
    reports.push_back(provider_health_check(ctx.data_home, *health.agent, !health.no_probe));
  } else {
    for (AgentKind agent : kAllAgents) reports.push_back(provider_health_check(ctx.data_home, agent, !health.no_probe));
  }
  const SelfReport self = self_report_of_process();
  if (health.json) {
    QH_TRY_ASSIGN(text, provider_health_json(self, reports));
    print_json_document(ctx.out, text);
  } else {
    ctx.out << provider_health_text(self, reports);
  }
  return ok_status();
}

}  // namespace

std::string custom_provider_line(const CustomProvider& p) {
  // Every field was typed by someone (or edited into the file): shown
  // escaped, never sent to the terminal as it is.
  return fmt::format("{} {} key_env={} models=[{}]\n", pad(escape_control_chars(p.name), 16),
                     pad(escape_control_chars(p.base_url), 40), escape_control_chars(p.api_key_env),
                     escape_control_chars(joined_cells(p.models, ", ")));
}

std::string provider_health_text(const SelfReport& self, const std::vector<ProviderHealth>& reports) {
  std::string out = fmt::format("quillhart {} ({})\n", self.version,
                                escape_control_chars(self.running_path.value_or("path unknown")));
  if (self.warning) out += fmt::format("  ! {}\n", escape_control_chars(*self.warning));
  // The VERSION column starts at 7, the header's own length. It grows to the widest version,
  // measured after escaping because escaping can lengthen the text.
  size_t version_width = 7;
  for (const auto& h : reports) {
    if (h.version) version_width = std::max(version_width, utf8_char_count(escape_control_chars(*h.version)));
  }
  const auto row = [&](std::string_view provider, std::string_view installed, std::string_view version,
                       std::string_view signed_in, std::string_view engine, std::string_view desktop,
                       std::string_view ready) {
    // Every column is padded to a fixed width except VERSION, which uses the computed width, and
    // READY, which is last and left unpadded.
    return fmt::format("{} {} {} {} {} {} {}\n", pad(provider, 10), pad(installed, 9), pad(version, version_width),
                       pad(signed_in, 9), pad(engine, 12), pad(desktop, 12), ready);
  };
  out += "\n";
  out += row("PROVIDER", "INSTALLED", "VERSION", "SIGNED IN", "ENGINE", "DESKTOP", "READY");
  std::vector<std::string> ready;
  for (const auto& h : reports) {
    out += row(agent_kind_name(h.agent), h.installed ? "yes" : "no",
               h.version ? escape_control_chars(*h.version) : std::string("-"), signed_in_cell(h),
               provider_maturity_name(h.profile.engine), provider_maturity_name(h.profile.desktop),
               h.engine_ready ? "yes" : "no");
    // Remediation lines are printed indented under their agent's row.
    for (const auto& line : h.remediation) out += fmt::format("  - {}\n", escape_control_chars(line));
    if (h.engine_ready) ready.emplace_back(agent_kind_name(h.agent));
  }
  out += "\n";
  // The closing line lists, in report order, the agents whose engine_ready is true.
  out += ready.empty() ? std::string("No provider is ready for maintenance jobs yet.\n")
                       : fmt::format("Ready for maintenance jobs: {}\n", joined_cells(ready, ", "));
  return out;
}

Result<std::string> provider_health_json(const SelfReport& self, const std::vector<ProviderHealth>& reports) {
  JsonWriter w(JsonStyle::Pretty);
  // Produces {"quillhart": {version, running_path, on_path: [...], warning}, "providers": [...]}.
  w.begin_object().key("quillhart").begin_object();
  w.member("version", self.version).member("running_path", self.running_path).key("on_path").begin_array();
  for (const auto& copy : self.on_path) {
    w.begin_object().member("path", copy.path).member("version", copy.version).member("running", copy.running).end_object();
  }
  w.end_array().member("warning", self.warning).end_object();
  w.key("providers").begin_array();
  for (const auto& h : reports) write_provider_health_json(w, h);
  w.end_array().end_object();
  // finish consumes the writer, and its Result is returned as is.
  return std::move(w).finish();
}

Status provider_command_run(const ProviderCommand& cmd, CommandContext& ctx) {
  // Overload builds one visitor from the four lambdas, one for each alternative of the variant.
  return std::visit(Overload{
                        [&](const ProviderCommand::Ls&) { return run_ls(ctx); },
                        [&](const ProviderCommand::Add& a) { return run_add(a, ctx); },
                        [&](const ProviderCommand::Check& c) { return run_check(c, ctx); },
                        [&](const ProviderCommand::Health& h) { return run_health(h, ctx); },
                    },
                    cmd.value);
}

}  // namespace qh
