/*
 * Builds a new automation's settings from a built-in template and saves it in the task store. The
 * template gives the title, request text, interval and timeout. The command line gives either a
 * revision for an agent run or a program with arguments, and every new automation starts enabled,
 * on an interval trigger, in a new, kept worktree. Saving validates, checks that an agent revision
 * belongs to the workspace, and inside one immediate transaction enforces the per-project limit
 * before inserting.
 */
#include "automations/automation_create.h"

#include <variant>

#include "automations/automation_json.h"
#include "automations/automation_templates.h"
#include "automations/automation_validation.h"
#include "automations/runner/github_poll_store.h"
#include "task_store/task_revision_store.h"
#include "core/random.h"
#include "store/statement.h"
#include "store/transaction.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

// An upsert on id. A new automation gets a fresh UUID, so the update branch only applies to an id
// already stored; it then replaces version, config, enabled and due time, while workspace and
// deleted keep their stored values.
constexpr std::string_view kInsertAutomation =
    "INSERT INTO automations(id,workspace,version,config,enabled,next_run_at) VALUES(?1,?2,?3,?4,?5,?6) ON "
    "CONFLICT(id) DO UPDATE SET version=excluded.version,config=excluded.config,enabled=excluded.enabled,"
    "next_run_at=excluded.next_run_at";

// The deleted=0 filter keeps deleted automations out of the limit. An empty result is turned into
// the store's no-rows error.
Result<int64_t> count_project_automations(TaskStore& store, std::string_view workspace) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "SELECT count(*) FROM automations WHERE workspace=?1 AND deleted=0"));
  QH_TRY_STATUS(stmt.bind(workspace));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return store_no_rows_error();
  return stmt.read_int64(0);
}

Status insert_automation(TaskStore& store, const Automation& automation) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), kInsertAutomation));
  // The settings go in as their compact JSON text, and enabled is bound as 1 whatever
  // config.enabled holds.
  QH_TRY_STATUS(stmt.bind(automation.id, automation.workspace, automation.version,
                          automation_config_to_json(automation.config), 1, automation.next_run_at));
  return stmt.run();
}

}  // namespace

Result<AutomationConfig> automation_config_from_template(const AutomationCommand::New& args, int64_t now) {
  const AutomationTemplate* found = automation_template_find(args.template_id);
  if (found == nullptr) {
    return AppError("Unknown template '" + args.template_id +
                    "'. Run `quillhart automation templates` to list them");
  }
  // Both given or both absent fail alike; for example, neither --revision nor --command.
  if (args.revision.has_value() == args.command.has_value()) {
    return AppError("Choose exactly one of --revision or --command");
  }
  std::string request = fill_placeholders(found->request, args.placeholders);
  // Any brace left after filling is refused, whether from an unfilled {name} or from a brace
  // inside a supplied value.
  if (request.find_first_of("{}") != std::string::npos) {
    return AppError("Fill in every {placeholder} before creating this automation (e.g. {project})");
  }
  AutomationConfig config;
  config.name = std::string(found->title);
  if (args.revision) {
    config.execution = AgentExecution{*args.revision};
  } else {
    // The program is kept as the path's text, and the extra arguments are copied in their given
    // order.
    config.execution = CommandExecution{args.command->string(), args.args};
  }
  config.request = std::move(request);
  config.interval_minutes = found->interval_minutes;
  config.timeout_minutes = found->timeout_minutes;
  // first_run_at = now makes the automation due at once; automation_save_new copies it into
  // next_run_at.
  config.first_run_at = now;
  config.enabled = true;
  config.trigger = IntervalTrigger{};
  config.fork = ForkSettings{ForkPolicy::NewWorktree, ForkCleanup::AlwaysKeep};
  return config;
}

Result<Automation> automation_save_new(TaskStore& store, std::string_view workspace, AutomationConfig config,
                                       int64_t now) {
  // Validation and the revision lookup run before the immediate transaction begins.
  QH_TRY_STATUS(validate_automation_config(config));
  if (const auto* agent = std::get_if<AgentExecution>(&config.execution)) {
    QH_TRY_STATUS(task_revision_find_in_workspace(store, workspace, agent->revision_id));
  }
  // Counting and inserting under one immediate transaction keeps two concurrent creations from
  // both passing the check at 99. An early return before commit leaves tx uncommitted, so nothing
  // is saved.
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(store.get()));
  QH_TRY_ASSIGN(count, count_project_automations(store, workspace));
  // With the limit at 100, a project holding 100 undeleted automations refuses the 101st; the
  // message spells out the number rather than reading kProjectAutomationLimit.
  if (count >= kProjectAutomationLimit) return AppError("This project has reached 100 automations");
  Automation automation;
  automation.id = uuid_v4();
  automation.workspace = std::string(workspace);
  automation.version = 1;
  automation.next_run_at = config.first_run_at;
  automation.config = std::move(config);
  QH_TRY_STATUS(insert_automation(store, automation));
  // The poll state is reset inside the same transaction, so the automation and its watch state
  // commit together; now stamps the fresh state.
  QH_TRY_STATUS(github_watch_reset_poll_state(store, automation, now));
  QH_TRY_STATUS(tx.commit());
  return automation;
}

}  // namespace qh
