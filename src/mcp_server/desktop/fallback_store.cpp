/*
 * Answers the automation and receipt tools without the desktop application, working directly on
 * the engine's task store, the project's handoff ledger and the receipts file. The automation
 * tools first check the project argument and open the store, returning the first ControlError they
 * meet; store_call_open bundles those steps for tools that name one record. Records become JSON by
 * running their own writer and parsing the text back, so the tool output matches what those
 * writers produce. Starting an automation only queues a manual run, and only when the scheduler
 * reports that it is running.
 */
#include "automations/automation_json.h"
#include "automations/automation_run_json.h"
#include "automations/automation_run_store.h"
#include "automations/automation_store.h"
#include "automations/background/control_client.h"
#include "automations/background/scheduler_launcher.h"
#include "automations/run_queue.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "handoff/ledger.h"
#include "json/strict_reader.h"
#include "logging/log_macros.h"
#include "mcp_server/desktop/fallback.h"
#include "mcp_server/receipts/receipts.h"
#include "mcp_server/tool_args.h"
#include "process_group/child_env.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

using Json = nlohmann::json;

// Only the error's message is kept; each caller chooses the code for its own failure.
ControlError store_error(ControlErrorCode code, const AppError& error) { return ControlError{code, error.message()}; }

// A required text argument: "{key} is required" when missing or empty.
std::variant<std::string, ControlError> store_required_arg(const Json& arguments, std::string_view key) {
  auto value = tool_arg_string(arguments, key);
  if (!value || value->empty()) {
    return ControlError{ControlErrorCode::InvalidParams, std::string(key) + " is required"};
  }
  return std::move(*value);
}

std::variant<TaskStore, ControlError> open_task_store_for_tools(const McpToolCall& call) {
  // task_store_open gives the store folder under the data home, which task_store_open_at then
  // opens; a failure in either step is internal.
  auto dir = task_store_open(engine_data_home(call.paths));
  if (!dir.ok()) return store_error(ControlErrorCode::Internal, dir.error());
  auto store = task_store_open_at(*dir);
  if (!store.ok()) return store_error(ControlErrorCode::Internal, store.error());
  return std::move(store).value();
}

// A record written by its own JSON writer, read back as a value.
template <typename Record>
Json store_record_value(const Record& record, void (*write)(const Record&, std::string&)) {
  std::string text;
  write(record, text);
  auto value = json_parse_strict(text);
  // A failed parse makes this one record null instead of failing the whole tool.
  if (!value.ok()) {
    QH_LOG_DEBUG("record did not read back: {}", value.error().to_string());
    return nullptr;
  }
  return std::move(value).value();
}

// A record's line writer as store_record_value takes it: nothing is written
// when the line fails, so that the value reads back as null.
template <typename Record, Result<std::string> (*ToLine)(const Record&)>
void line_append(const Record& record, std::string& out) {
  auto line = ToLine(record);
  if (line.ok()) out = std::move(line).value();
}

// What an automation call that names one record works with: the project,
// the record's id and the open task store, checked in that order.
struct StoreCall {
  std::string workspace;
  std::string id;
  TaskStore store;
};

std::variant<StoreCall, ControlError> store_call_open(const McpToolCall& call, std::string_view id_key) {
  const Json& arguments = call.arguments;
  auto project = require_project_dir(arguments);
  // The checks stop at the first error, so a call missing both project and id reports only that
  // the project is required.
  if (auto* e = std::get_if<ControlError>(&project)) return *e;
  auto id = store_required_arg(arguments, id_key);
  if (auto* e = std::get_if<ControlError>(&id)) return *e;
  auto opened = open_task_store_for_tools(call);
  if (auto* e = std::get_if<ControlError>(&opened)) return *e;
  return StoreCall{std::move(std::get<std::string>(project)), std::move(std::get<std::string>(id)),
                   std::move(std::get<TaskStore>(opened))};
}

}  // namespace

ToolResult fallback_list_automations(const McpToolCall& call) {
  const Json& arguments = call.arguments;
  auto project = require_project_dir(arguments);
  if (auto* e = std::get_if<ControlError>(&project)) return *e;
  const std::string& workspace = std::get<std::string>(project);
  auto opened = open_task_store_for_tools(call);
  if (auto* e = std::get_if<ControlError>(&opened)) return *e;
  auto& store = std::get<TaskStore>(opened);
  auto automations = automation_list_for_workspace(store, workspace);
  if (!automations.ok()) return store_error(ControlErrorCode::Internal, automations.error());
  auto runs = automation_run_summaries_for_workspace(store, workspace);
  if (!runs.ok()) return store_error(ControlErrorCode::Internal, runs.error());
  Json automation_list = Json::array();
  for (const auto& a : *automations) automation_list.push_back(automation_to_json_value(a));
  Json run_list = Json::array();
  for (const auto& run : *runs) run_list.push_back(store_record_value<AutomationRun>(run, &automation_run_to_json));
  return Json{{"automations", std::move(automation_list)}, {"runs", std::move(run_list)}};
}

ToolResult fallback_start_automation(const McpToolCall& call) {
  auto opened = store_call_open(call, "automation_id");
  if (auto* e = std::get_if<ControlError>(&opened)) return *e;
  auto& [workspace, id, store] = std::get<StoreCall>(opened);
  // If the program's own executable cannot be found, the launcher gets an empty path and the
  // status check below still runs.
  auto executable = locate_own_executable(std::nullopt);
  const SchedulerLauncher launcher(engine_data_home(call.paths), store.dir,
                                   executable.ok() ? *executable : std::filesystem::path());
  const SchedulerStatus status = scheduler_status_for_tools(launcher);
  // Nothing is queued unless the scheduler is running; its status message becomes the error text.
  if (!status.running) return ControlError{ControlErrorCode::NotRunning, status.message};
  // The automation must exist in this workspace, and any failure of the lookup is reported as
  // not_found.
  auto automation = automation_get_in_workspace(store, workspace, id);
  if (!automation.ok()) return store_error(ControlErrorCode::NotFound, automation.error());
  // The queued run records the automation's current version, the current time and the owner
  // reported in the scheduler status.
  auto run = queue_automation_run(store, workspace, id, RunTriggerKind::Manual, automation->version, clock_now_ms(),
                                  status.owner);
  if (!run.ok()) return store_error(ControlErrorCode::Internal, run.error());
  return Json{{"run_id", run->id}, {"status", run->status}, {"scheduled_at", run->scheduled_at}};
}

ToolResult fallback_cancel_automation_run(const McpToolCall& call) {
  auto opened = store_call_open(call, "run_id");
  if (auto* e = std::get_if<ControlError>(&opened)) return *e;
  auto& [workspace, id, store] = std::get<StoreCall>(opened);
  auto cancelled = automation_run_cancel(store, workspace, id, clock_now_ms());
  // Every cancel failure is reported as not_found, whatever its cause.
  if (!cancelled.ok()) return store_error(ControlErrorCode::NotFound, cancelled.error());
  return Json{{"run_id", id}, {"cancelled", true}};
}

ToolResult fallback_get_receipts(const McpToolCall& call) {
  const Json& arguments = call.arguments;
  // The same limit is passed to both the ledger read and the receipts read.
  const uint64_t limit = tool_arg_clamped(arguments, "limit", 1, 200, 20);
  const auto project = tool_arg_string(arguments, "project");
  Json handoffs = Json::array();
  if (project) {
    const std::filesystem::path workspace(*project);
    // A read tool must not create folders at a path the client chose: without
    // a ledger file there are no handoffs, and the lock is never taken.
    if (path_exists_no_follow(workspace / ".quillhart" / "ledger.jsonl")) {
      // The lock is taken only after the ledger file has been seen, and the entries are read
      // through the lock it returned.
      auto lock = ledger_lock(workspace);
      if (!lock.ok()) return store_error(ControlErrorCode::Internal, lock.error());
      auto entries = ledger_read_entries(*lock, workspace, limit);
      if (!entries.ok()) return store_error(ControlErrorCode::Internal, entries.error());
      for (const auto& entry : *entries) {
        handoffs.push_back(
            store_record_value<LedgerEntry>(entry, &line_append<LedgerEntry, &ledger_entry_to_json_line>));
      }
    } else {
      QH_LOG_DEBUG("no handoff ledger in {}", display_path(workspace));
    }
  }
  // Without a project argument nullopt is passed, so receipts are not narrowed to one project;
  // with one, the filter applies even when the project has no ledger.
  auto receipts = receipts_read_filtered(receipts_path(engine_data_home(call.paths)), project, limit);
  if (!receipts.ok()) return store_error(ControlErrorCode::Internal, receipts.error());
  Json receipt_list = Json::array();
  for (const auto& r : *receipts) {
    receipt_list.push_back(store_record_value<Receipt>(r, &line_append<Receipt, &receipt_to_line>));
  }
  return Json{{"handoffs", std::move(handoffs)}, {"receipts", std::move(receipt_list)}};
}

}  // namespace qh
