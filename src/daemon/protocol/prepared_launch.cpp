/*
 * Decodes, encodes and checks the launch a client sends with `createPrepared`.
 * deserialize_prepared_launch only reads the shape and refuses unknown members.
 * validate_prepared_launch then applies the daemon's rules in a fixed order: directory, ownership,
 * counts, encoded size, command form, the provider binding through validate_provider_binding, its
 * match to the session target, and the environment. The size check encodes with the same
 * prepared_launch_write_json that the request writer embeds, so the measured text has the form
 * that is sent.
 */
#include "daemon/protocol/prepared_launch.h"

#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "daemon/protocol/json_fields.h"
#include "json/writer.h"

namespace qh {

namespace {

using nlohmann::json;

// Every member name deserialize_prepared_launch accepts; any other key refuses the whole launch.
constexpr std::array<std::string_view, 6> kLaunchFields = {"argv",    "defaultProg", "env",
                                                           "resumed", "provider",    "initialPrompt"};

Result<std::pair<std::string, std::string>> read_env_entry(const json& item) {
  // An entry must be a two-element array [name, value]. A non-array is a type error and a wrong
  // length is a value error; for example ["A"] fails here.
  if (!item.is_array()) return json_invalid_type(item, "a tuple of size 2");
  if (item.size() != 2) return json_invalid_value(item, "a tuple of size 2");
  QH_TRY_ASSIGN(name, json_get<std::string>(item[0]));
  QH_TRY_ASSIGN(value, json_get<std::string>(item[1]));
  return std::make_pair(std::move(name), std::move(value));
}

Status check_command(const PreparedSessionLaunch& launch) {
  for (const auto& arg : launch.argv) {
    // A NUL byte would cut the argument short once it is passed to the system as a C string.
    if (arg.find('\0') != std::string::npos) return AppError("Invalid launch argument");
  }
  // Exactly two forms are accepted. One is an explicit program: argv non-empty, first word
  // non-empty, default_prog false. The other is the default shell: argv empty, default_prog true.
  // So argv [] with default_prog false fails, and so does ["ls"] with default_prog true.
  const bool program = !launch.argv.empty() && !launch.default_prog && !launch.argv.front().empty();
  const bool shell = launch.argv.empty() && launch.default_prog;
  if (!program && !shell) return AppError("Invalid prepared command");
  return ok_status();
}

Status check_target(const SessionSpec& spec, const PreparedSessionLaunch& launch,
                    const std::optional<ProviderSessionBindingSnapshot>& provider) {
  if (spec.target.is_shell()) {
    if (provider) return AppError("Prepared launch is missing its provider identity");
    return ok_status();
  }
  // An agent target needs a binding whose agent matches the spec and whose directory resolves to
  // the same place as the spec's cwd. It also needs an explicit command.
  if (!provider) return AppError("Prepared launch is missing its provider identity");
  if (provider->agent != *spec.target.agent || !paths_same_resolved(spec.cwd, provider->cwd)) {
    return AppError("Prepared provider belongs to a different agent or project");
  }
  if (launch.argv.empty()) return AppError("An agent cannot launch the default shell");
  return ok_status();
}

Status check_env(const PreparedSessionLaunch& launch) {
  for (const auto& [name, value] : launch.env) {
    // Names must be non-empty and free of '=' and NUL, and values free of NUL, so each pair can
    // form one NAME=value entry.
    if (name.empty() || name.find('\0') != std::string::npos || name.find('=') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return AppError("Invalid launch environment");
    }
  }
  return ok_status();
}

}  // namespace

bool existing_absolute_directory(const std::filesystem::path& cwd) {
  // The text check comes first, so a relative path or one holding a NUL byte never reaches the
  // filesystem. The error_code overload turns a failed lookup into false instead of throwing.
  if (!absolute_path_text(cwd)) return false;
  std::error_code ec;
  return std::filesystem::is_directory(cwd, ec);
}

void prepared_launch_write_json(JsonWriter& out, const PreparedSessionLaunch& launch) {
  out.begin_object();
  out.member("argv", launch.argv);
  out.member("defaultProg", launch.default_prog);
  out.key("env").begin_array();
  // Each environment pair is written as a two-element array, the form read_env_entry reads back.
  for (const auto& [name, value] : launch.env) out.begin_array().value(name).value(value).end_array();
  out.end_array();
  out.member("resumed", launch.resumed);
  binding_write_json_opt(out, "provider", launch.provider);
  out.member("initialPrompt", launch.initial_prompt);
  out.end_object();
}

Result<std::string> prepared_launch_to_json(const PreparedSessionLaunch& launch) {
  JsonWriter out;
  prepared_launch_write_json(out, launch);
  return std::move(out).finish();
}

Result<PreparedSessionLaunch> deserialize_prepared_launch(const json& value) {
  // Opening the reader first makes a non-object fail with the type message before the unknown-key
  // check runs.
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct PreparedSessionLaunch"));
  QH_TRY_STATUS(daemon_json::refuse_unknown(value, kLaunchFields));
  PreparedSessionLaunch launch;
  QH_TRY_ASSIGN(argv, r.required<std::vector<std::string>>("argv"));
  QH_TRY_ASSIGN(default_prog, r.required<bool>("defaultProg"));
  QH_TRY_ASSIGN(env, r.required_array("env"));
  for (const json& item : *env) {
    auto entry = read_env_entry(item);
    // Errors from an element get " for field `env`" appended, so the message names the member.
    if (!entry.ok()) return AppError(entry.error().message() + " for field `env`");
    launch.env.push_back(std::move(entry).value());
  }
  QH_TRY_ASSIGN(resumed, r.required<bool>("resumed"));
  if (const json* provider = r.optional_value("provider")) {
    QH_TRY_ASSIGN(binding, deserialize_provider_binding(*provider));
    launch.provider = std::move(binding);
  }
  QH_TRY_ASSIGN(initial_prompt, r.optional<std::string>("initialPrompt"));
  launch.argv = std::move(argv);
  launch.default_prog = default_prog;
  launch.resumed = resumed;
  launch.initial_prompt = std::move(initial_prompt);
  return launch;
}

Result<std::optional<ProviderSessionBindingSnapshot>> validate_prepared_launch(const SessionSpec& spec,
                                                                               const PreparedSessionLaunch& launch) {
  if (!existing_absolute_directory(spec.cwd)) return AppError("session directory must be an existing absolute path");
  if (spec.after_pid) return AppError("Prepared launches must be daemon-owned from the beginning");
  if (launch.argv.size() > kLaunchMaxArgs || launch.env.size() > kLaunchMaxEnv) {
    return AppError("Prepared launch exceeds its size limit");
  }
  // The size is measured on the encoded text, after the count limits have bounded it. A text of
  // 524,288 bytes or more fails; 524,287 passes.
  QH_TRY_ASSIGN(text, prepared_launch_to_json(launch));
  if (text.size() >= kLaunchMaxJsonBytes) return AppError("Prepared launch exceeds its size limit");
  QH_TRY_STATUS(check_command(launch));
  std::optional<ProviderSessionBindingSnapshot> provider;
  // The provider is validated before check_target, so the target comparison uses the validated
  // copy with its canonical token.
  if (launch.provider) {
    QH_TRY_ASSIGN(validated, validate_provider_binding(*launch.provider));
    provider = std::move(validated);
  }
  QH_TRY_STATUS(check_target(spec, launch, provider));
  QH_TRY_STATUS(check_env(launch));
  // The returned copy carries the canonical token; launch.provider is left as sent.
  return provider;
}

}  // namespace qh
