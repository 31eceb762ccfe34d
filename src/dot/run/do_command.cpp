/*
 * Builds a DotTaskRequest from the parsed arguments and the command context, then runs it through
 * dot_run_entry. It prints the report either as one JSON document or as the paragraph plus a
 * receipt line. A failure to run or to serialize returns early through QH_TRY_ASSIGN, before
 * anything reaches out.
 */
#include "dot/run/do_command.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ostream>

#include "core/text.h"
#include "dot/report_wording.h"
#include "dot/run/orchestrate.h"
#include "json/json_output.h"

namespace qh {

Status do_command_run(const DoArgs& args, CommandContext& ctx) {
  DotTaskRequest request;
  request.data_home = ctx.data_home;
  // Task words are joined with single blanks, so the words "fix" and "the bug" become "fix the
  // bug".
  for (const auto& word : args.task) {
    if (!request.task.empty()) request.task += ' ';
    request.task += word;
  }
  // A parent run hands its task id to its child, so one task keeps one id.
  if (const char* id = std::getenv("QUILLHART_DOT_TASK_ID"); id != nullptr && is_valid_utf8(id)) request.task_id = id;
  request.current_dir = ctx.cwd;
  request.project = args.project;
  request.dry_run = args.dry_run;
  request.agent = args.agent;
  request.brain = args.brain;

  // The progress note goes to err and only in text mode, so JSON on out stays a single document.
  // It is flushed so it shows before the run starts.
  if (!args.json) {
    ctx.err << "Got it. Thinking...\n";
    ctx.err.flush();
  }
  QH_TRY_ASSIGN(report, dot_run_entry(request));
  if (args.json) {
    QH_TRY_ASSIGN(text, report_to_json(report));
    print_json_document(ctx.out, text);
  } else {
    ctx.out << dot_report_sentence(report);
    if (report.receipt) ctx.out << fmt::format("Receipt: {} (quillhart ledger list)\n", *report.receipt);
  }
  ctx.out.flush();
  if (report.status == ReportStatus::Failed) return AppError("task did not finish");
  return ok_status();
}

}  // namespace qh
