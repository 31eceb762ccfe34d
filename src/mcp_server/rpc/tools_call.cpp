/*
 * Carries an MCP tools/call from its params to its result. execute_tool_call finds the tool, with
 * only permission_prompt findable in broker mode. It hides desktop tools from hidden or non-local
 * principals, sends broker-class tools to the permission prompt, and runs all others through
 * ToolCall. ToolCall::run applies scope, tenant-argument, host-path, schema and grant checks in
 * that order and routes the call through the session's bridge; for engine tools it then filters
 * job lists and records job owners. Results and errors are redacted and shaped into text plus
 * structured content, and check refusals and non-read-only calls leave receipts.
 */
#include "mcp_server/rpc/tools_call.h"

#include <array>
#include <iostream>

#include <fmt/format.h>

#include "core/text.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "mcp_server/auth/auth_store.h"
#include "mcp_server/auth/grants.h"
#include "mcp_server/authz/host_paths.h"
#include "mcp_server/authz/owners.h"
#include "mcp_server/receipts/receipts.h"
#include "mcp_server/rpc/dispatch.h"
#include "mcp_server/rpc/permission_prompt.h"
#include "mcp_server/rpc/schema_validate.h"
#include "mcp_server/tool_args.h"
#include "redact/redact.h"

namespace qh {

namespace {

using Json = nlohmann::json;

// Argument names treated as host paths; only remote principals have them checked.
constexpr std::array<std::string_view, 7> kHostPathKeys = {"project", "path", "cwd", "dir", "directory", "worktree",
                                                           "file"};
// Argument names that name a provider; for a tenant other than the local one, each provider
// present must be granted.
constexpr std::array<std::string_view, 4> kProviderKeys = {"to_provider", "provider", "agent", "brain"};

// What the scope refusal says the client holds.
std::string call_granted_display(const RpcSession& session) {
  std::vector<std::string_view> names;
  // A local operator's names are shown as given, classes then scopes, not the expanded principal
  // scopes; with neither, the text is none.
  if (session.principal.credential.kind == McpCredential::Kind::LocalOperator) {
    for (ToolClass c : session.scope_set.classes) names.push_back(tool_class_name(c));
    for (Scope s : session.scope_set.scopes) names.push_back(scope_name(s));
  } else {
    for (Scope s : session.principal.scopes) names.push_back(scope_name(s));
  }
  if (names.empty()) return "none";
  return fmt::format("{}", fmt::join(names, ","));
}

std::optional<std::string> call_string_member(const Json& object, std::string_view key) {
  return tool_arg_string(object, key);
}

// The receipt's detail: the first string among the result's receipt,
// ledger_id, chat_id and task_id, then its job's job_id.
std::optional<std::string> call_receipt_detail(const Json* result) {
  if (result == nullptr || !result->is_object()) return std::nullopt;
  for (const auto key : {"receipt", "ledger_id", "chat_id", "task_id"}) {
    if (auto v = call_string_member(*result, key)) return v;
  }
  if (const auto job = result->find("job"); job != result->end()) return call_string_member(*job, "job_id");
  return std::nullopt;
}

std::string call_auth_unavailable(const AppError& error) { return "auth store unavailable: " + error.to_string(); }

// One call's checks and run, shaped; the receipts of refusals are left here.
class ToolCall {
 public:
  ToolCall(RpcSession& session, const McpToolDef& tool, Json arguments)
      : session_(session), tool_(tool), args_(std::move(arguments)) {}

  ToolCallResult run();

 private:
  // Every refusal records a denied receipt before the error is shaped, whatever the tool's
  // read-only flag.
  ToolCallResult refuse(ControlErrorCode code, std::string message) {
    record_tool_receipt(session_, tool_, args_, "denied", nullptr);
    return shape_tool_error(ControlError{code, std::move(message)}, session_);
  }
  std::optional<ToolCallResult> check_scopes();
  std::optional<ToolCallResult> check_tenant_arguments();
  std::optional<ToolCallResult> check_host_paths();
  std::optional<ToolCallResult> check_grants();
  // The engine result after the owner steps: kept as it is, or an error.
  std::variant<Json, ControlError> after_engine_call(Json result);

  RpcSession& session_;
  const McpToolDef& tool_;
  Json args_;
};

std::optional<ToolCallResult> ToolCall::check_scopes() {
  const auto& held = session_.principal.scopes;
  // A tool without a scope needs none; otherwise its exact scope must be among the principal's
  // expanded scopes.
  if (!tool_.scope || std::find(held.begin(), held.end(), *tool_.scope) != held.end()) return std::nullopt;
  return refuse(ControlErrorCode::Denied,
                fmt::format("{} needs the {} scope ({}); this client has {}", tool_.name,
                            tool_class_name(tool_.tool_class), scope_name(*tool_.scope),
                            call_granted_display(session_)));
}

std::optional<ToolCallResult> ToolCall::check_tenant_arguments() {
  if (!args_.is_object()) return std::nullopt;
  for (const auto key : {"tenant_id", "tenant"}) {
    // tenant_id and tenant are removed from the arguments whether they match or not, so the tool
    // never sees them. A value that is present but is not the principal's tenant as a string
    // refuses the call, e.g. tenant 42.
    auto taken = json_object_take(args_, key);
    if (taken && !(taken->is_string() && taken->get_ref<const std::string&>() == session_.principal.tenant)) {
      return refuse(ControlErrorCode::Denied, "tenant_id does not match this credential");
    }
  }
  return std::nullopt;
}

std::optional<ToolCallResult> ToolCall::check_host_paths() {
  // Local principals may pass any path. Remote ones may pass paths only when their tenant is the
  // local one, and then only clean absolute paths; "/srv/../etc" is refused as InvalidParams.
  if (!session_.principal.remote || !args_.is_object()) return std::nullopt;
  for (const auto key : kHostPathKeys) {
    const auto value = call_string_member(args_, key);
    if (!value) continue;
    if (session_.principal.tenant != kLocalTenant) {
      return refuse(ControlErrorCode::Denied, "host paths are not accepted from this credential");
    }
    if (!is_clean_absolute_path(*value)) {
      return refuse(ControlErrorCode::InvalidParams,
                    fmt::format("{} must be an absolute path without '.' or '..' components", key));
    }
  }
  return std::nullopt;
}

std::optional<ToolCallResult> ToolCall::check_grants() {
  const std::string& tenant = session_.principal.tenant;
  const bool local = tenant == kLocalTenant;
  // The local tenant skips grants only for tools that are not engine tools; local engine calls
  // still reach the repo and job-owner checks.
  if (local && tool_kind(tool_) != ToolKind::Engine) return std::nullopt;
  // An empty optional means no store exists. A store that is present but fails to open refuses the
  // call as Internal.
  auto opened = auth_store_open_if_present(session_.principal.auth_dir);
  if (!opened.ok()) return refuse(ControlErrorCode::Internal, call_auth_unavailable(opened.error()));
  const std::optional<AuthStore>& store = *opened;

  if (const auto repo = call_string_member(args_, "repo")) {
    // Without a store, a repository is granted only to the local tenant; with a store, the store
    // decides even for the local tenant.
    bool granted = local;
    if (store) {
      auto checked = repo_grant_check(*store, tenant, *repo);
      if (!checked.ok()) return refuse(ControlErrorCode::Internal, call_auth_unavailable(checked.error()));
      granted = *checked;
    }
    if (!granted) {
      return refuse(ControlErrorCode::NotFound, fmt::format("repository {} is not available to this credential", *repo));
    }
  }
  // Providers are gathered from the single-value keys first, then from provider_order, so the
  // first refused provider in that order is the one named.
  std::vector<std::string> providers;
  for (const auto key : kProviderKeys) {
    if (auto v = call_string_member(args_, key)) providers.push_back(std::move(*v));
  }
  if (args_.is_object()) {
    if (const auto order = args_.find("provider_order"); order != args_.end() && order->is_array()) {
      for (const auto& p : *order) {
        if (p.is_string()) providers.push_back(p.get<std::string>());
      }
    }
  }
  for (const auto& provider : providers) {
    // Unlike repositories, providers are always granted to the local tenant and checked in the
    // store only for other tenants; without a store, another tenant is refused its first provider.
    bool granted = local;
    if (!local && store) {
      auto checked = provider_grant_check(*store, tenant, provider);
      if (!checked.ok()) return refuse(ControlErrorCode::Internal, call_auth_unavailable(checked.error()));
      granted = *checked;
    }
    if (!granted) {
      return refuse(ControlErrorCode::Denied, fmt::format("provider {} is not available to this credential", provider));
    }
  }
  if (const auto job_id = call_string_member(args_, "job_id")) {
    // The owner lookup gets a null store when none exists. Any owner other than this tenant is
    // reported as an unknown job rather than a denial.
    auto owner = auth_store_job_owner(store ? &*store : nullptr, *job_id);
    if (!owner.ok()) return refuse(ControlErrorCode::Internal, owner.error().to_string());
    if (*owner != tenant) return refuse(ControlErrorCode::NotFound, fmt::format("unknown job_id {}", *job_id));
  }
  return std::nullopt;
}

std::variant<Json, ControlError> ToolCall::after_engine_call(Json result) {
  const std::string& tenant = session_.principal.tenant;
  // status and list_jobs results keep only jobs owned by this tenant; a job without a string
  // job_id counts as owned by the local tenant.
  if ((tool_.name == "status" || tool_.name == "list_jobs") && result.is_object() && result.contains("jobs") &&
      result["jobs"].is_array()) {
    auto opened = auth_store_open_if_present(session_.principal.auth_dir);
    if (!opened.ok()) return ControlError{ControlErrorCode::Internal, call_auth_unavailable(opened.error())};
    const AuthStore* store = *opened ? &**opened : nullptr;
    Json kept = Json::array();
    for (auto& job : result["jobs"]) {
      std::string owner(kLocalTenant);
      if (const auto job_id = call_string_member(job, "job_id")) {
        auto found = auth_store_job_owner(store, *job_id);
        if (!found.ok()) return ControlError{ControlErrorCode::Internal, found.error().to_string()};
        owner = std::move(found).value();
      }
      if (owner == tenant) kept.push_back(std::move(job));
    }
    result["jobs"] = std::move(kept);
  }
  // A job started by a tenant other than the local one has its owner recorded, using job.job_id
  // before a top-level job_id. With no store present this is an error, not a silent skip.
  if (tool_.name == "maint_run_task" && tenant != kLocalTenant) {
    std::optional<std::string> job_id;
    if (result.is_object() && result.contains("job")) job_id = call_string_member(result["job"], "job_id");
    if (!job_id) job_id = call_string_member(result, "job_id");
    if (job_id) {
      auto opened = auth_store_open_if_present(session_.principal.auth_dir);
      if (!opened.ok()) return ControlError{ControlErrorCode::Internal, call_auth_unavailable(opened.error())};
      if (!*opened) return ControlError{ControlErrorCode::Internal, "auth store unavailable: cannot record job owner"};
      auto recorded = auth_store_record_job_owner(**opened, *job_id, tenant);
      if (!recorded.ok()) {
        return ControlError{ControlErrorCode::Internal, "cannot record job owner: " + recorded.error().to_string()};
      }
    }
  }
  return result;
}

ToolCallResult ToolCall::run() {
  // Tenant arguments are removed before schema validation, so a schema with additionalProperties
  // false does not reject them.
  if (auto refused = check_scopes()) return std::move(*refused);
  if (auto refused = check_tenant_arguments()) return std::move(*refused);
  if (auto refused = check_host_paths()) return std::move(*refused);
  const bool engine = tool_kind(tool_) == ToolKind::Engine;
  // Only engine tools are validated against their input schema here.
  if (engine) {
    if (auto valid = validate_against_schema(args_, tool_.input_schema, "$"); !valid.ok()) {
      return refuse(ControlErrorCode::InvalidParams, fmt::format("{}: {}", tool_.name, valid.error().message()));
    }
  }
  // A tenant other than the local one must name a repo for list_prs, so the grant check below has
  // a repository to judge.
  if (session_.principal.tenant != kLocalTenant && tool_.name == "list_prs" && !call_string_member(args_, "repo")) {
    return refuse(ControlErrorCode::InvalidParams,
                  "pass repo (owner/name): this credential lists pull requests of its granted repositories only");
  }
  if (auto refused = check_grants()) return std::move(*refused);

  // Bridge errors are shaped directly and skip the owner steps.
  ToolResult outcome = session_.backend.route_tool_call(session_.principal, tool_, args_);
  ToolCallResult shaped;
  if (auto* error = std::get_if<ControlError>(&outcome)) {
    shaped = shape_tool_error(*error, session_);
  } else {
    Json result = std::move(std::get<Json>(outcome));
    if (engine) {
      auto kept = after_engine_call(std::move(result));
      if (auto* error = std::get_if<ControlError>(&kept)) {
        shaped = shape_tool_error(*error, session_);
      } else {
        result = std::move(std::get<Json>(kept));
        // Host paths are removed from engine results only for remote principals; shaping then
        // redacts secrets for everyone.
        if (session_.principal.remote) redact_host_paths_in_value(result);
        shaped = shape_tool_result(tool_, result);
      }
    } else {
      shaped = shape_tool_result(tool_, result);
    }
  }
  // The outcome is error when the route or the owner steps failed; read-only tools leave no
  // receipt at this point.
  if (tool_is_recorded(tool_)) {
    record_tool_receipt(session_, tool_, args_, shaped.is_error ? "error" : "ok", &shaped.structured);
  }
  return shaped;
}

}  // namespace

std::string mcp_json_text(const Json& value) {
  auto text = json_to_string(value);
  // A serialisation failure yields the text null instead of an error, so callers always have
  // something to write.
  return text.ok() ? std::move(text).value() : std::string("null");
}

Json tool_call_result_json(const ToolCallResult& result) {
  // One text content item plus the structured value; isError mirrors the shaped result.
  return Json{{"content", Json::array({Json{{"text", result.text}, {"type", "text"}}})},
              {"isError", result.is_error},
              {"structuredContent", result.structured}};
}

const McpToolDef* find_tool_by_name(std::string_view name, bool broker) {
  // In broker mode only permission_prompt can be found; otherwise the lookup goes to the
  // catalogue.
  if (broker) {
    const McpToolDef& prompt = permission_prompt_tool();
    return prompt.name == name ? &prompt : nullptr;
  }
  return mcp_find_tool(name);
}

// The member is moved out and erased, so the caller owns the value and the object loses the key; a
// non-object or an absent key returns nothing and changes nothing.
std::optional<Json> json_object_take(Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  Json value = std::move(*it);
  object.erase(it);
  return value;
}

// Read-only tools therefore leave receipts only when a check refuses them.
bool tool_is_recorded(const McpToolDef& tool) { return !tool.read_only; }

Json redacted_json_value(const Json& value) {
  // Redaction works on the serialised text. If the redacted text no longer parses, the result is
  // that text as a JSON string instead of a failure.
  const std::string redacted = redact_secrets_to_string(mcp_json_text(value));
  auto back = json_parse_strict(redacted);
  if (!back.ok()) return Json(redacted);
  return std::move(back).value();
}

void record_tool_receipt(const RpcSession& session, const McpToolDef& tool, const Json& arguments,
                         std::string_view outcome, const Json* result) {
  ReceiptInput input;
  input.client = session.client;
  input.scope = std::string(tool_class_name(tool.tool_class));
  input.tool = std::string(tool.name);
  input.args = redacted_json_value(arguments);
  input.outcome = std::string(outcome);
  input.project = call_string_member(arguments, "project");
  input.detail = call_receipt_detail(result);
  // A failed receipt write is reported on standard error and never fails the tool call.
  auto appended = receipts_append(session.receipts_target(), input);
  if (!appended.ok()) {
    std::cerr << error_line("quillhart mcp", "could not write receipt: " + appended.error().to_string()) << '\n';
  }
}

ToolCallResult shape_tool_error(const ControlError& error, const RpcSession& session) {
  // Secrets are always redacted from the message, host paths only for remote principals; the text
  // form is the code name, a colon, then the same message the structured form holds.
  std::string message = redact_secrets_to_string(error.message);
  if (session.principal.remote) message = redact_host_paths(message);
  const std::string_view code = control_error_code_name(error.code);
  ToolCallResult shaped;
  shaped.text = fmt::format("{}: {}", code, message);
  shaped.structured = Json{{"error", Json{{"code", code},
                                          {"correlation_id", session.principal.correlation_id
                                                                 ? Json(*session.principal.correlation_id)
                                                                 : Json(nullptr)},
                                          {"message", std::move(message)},
                                          {"recommended_action", control_error_recommended_action(error.code)},
                                          {"retry_safe", control_error_retry_safe(error.code)}}}};
  shaped.is_error = true;
  return shaped;
}

ToolCallResult shape_tool_result(const McpToolDef& tool, const Json& result) {
  ToolCallResult shaped;
  shaped.structured = redacted_json_value(result);
  const Json& s = shaped.structured;
  if (tool.text != nullptr) {
    // A tool's own text function sees the redacted structured value; otherwise pretty JSON is
    // used, falling back to compact JSON.
    shaped.text = tool.text(s);
  } else {
    auto pretty = json_to_string(s, JsonStyle::Pretty);
    shaped.text = pretty.ok() ? std::move(pretty).value() : mcp_json_text(s);
  }
  return shaped;
}

std::variant<ToolCallResult, std::string> execute_tool_call(RpcSession& session, std::string_view name,
                                                            Json arguments) {
  const McpToolDef* tool = find_tool_by_name(name, session.broker_mode());
  if (tool == nullptr) return fmt::format("Unknown tool: {}", name);
  const ToolKind kind = tool_kind(*tool);
  // A desktop tool hidden from this principal is reported exactly like a name that does not exist.
  if (kind == ToolKind::Desktop &&
      (session.principal.hide_desktop || session.principal.tenant != kLocalTenant)) {
    return fmt::format("Unknown tool: {}", name);
  }
  // Broker-class tools need the Broker class among the session's given classes, not the
  // principal's expanded scopes. A refusal here is a shaped tool error with a receipt.
  if (kind == ToolKind::Prompt || tool->tool_class == ToolClass::Broker) {
    const auto& classes = session.scope_set.classes;
    if (std::find(classes.begin(), classes.end(), ToolClass::Broker) == classes.end()) {
      record_tool_receipt(session, *tool, arguments, "denied", nullptr);
      return shape_tool_error(
          ControlError{ControlErrorCode::Denied, fmt::format("{} is only for broker processes", tool->name)}, session);
    }
    return run_permission_prompt(session, *tool, arguments);
  }
  return ToolCall(session, *tool, std::move(arguments)).run();
}

Json rpc_tools_call(RpcSession& session, const Json& id, const Json& params, bool new_protocol) {
  std::string name;
  // Missing params give an empty name and an empty-object arguments; an arguments value that is
  // not an object is passed on as it is.
  Json arguments = Json::object();
  if (params.is_object()) {
    if (const auto n = params.find("name"); n != params.end() && n->is_string()) name = n->get<std::string>();
    if (const auto a = params.find("arguments"); a != params.end()) arguments = *a;
  }
  auto outcome = execute_tool_call(session, name, std::move(arguments));
  // A string outcome, for an unknown or hidden tool, becomes JSON-RPC error -32602. Every other
  // outcome, refusals included, is a successful response whose result carries isError.
  if (auto* refusal = std::get_if<std::string>(&outcome)) return rpc_error_response(id, -32602, std::move(*refusal));
  return rpc_result_response(id, rpc_result_meta_wrap(tool_call_result_json(std::get<ToolCallResult>(outcome)),
                                                       new_protocol));
}

}  // namespace qh
