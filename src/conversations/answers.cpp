/*
 * Parses stored answer JSON into an Answer and looks up the answer saved for one conversation turn
 * and request. The reader takes "kind" first, then only the members of that variant, and finish
 * refuses any other member.
 */
#include "conversations/answers.h"

#include <array>

#include <nlohmann/json.hpp>

#include "json/strict_reader.h"
#include "store/statement.h"
#include "task_store/task_store.h"

namespace qh {

namespace {

constexpr std::array<std::string_view, 2> kAnswerKinds = {"decision", "answers"};

Result<std::map<std::string, std::string>> question_answers(const nlohmann::json& v) {
  // The answers member must be an object whose every value is a string; either error names the
  // field.
  if (!v.is_object()) return AppError(json_invalid_type(v, "a map").message() + " for field `answers`");
  std::map<std::string, std::string> out;
  for (const auto& [id, text] : v.items()) {
    if (!text.is_string()) return AppError(json_invalid_type(text, "a string").message() + " for field `answers`");
    // Keys come from a JSON object, and std::map keeps them sorted by question id.
    out.emplace(id, text.get<std::string>());
  }
  return out;
}

}  // namespace

Result<Answer> answer_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  QH_TRY_ASSIGN(reader, ObjectReader::open(value, "internally tagged enum Answer"));
  // Read in place: a string moved out of its Result reads to GCC 12 as
  // uninitialized.
  auto kind_read = reader.required<std::string>("kind");
  if (!kind_read.ok()) return std::move(kind_read).error();
  const std::string& kind = kind_read.value();
  Answer out;
  if (kind == "decision") {
    QH_TRY_ASSIGN(accept, reader.required<bool>("accept"));
    QH_TRY_STATUS(reader.finish({"kind", "accept"}));
    out.kind = Answer::Kind::Decision;
    out.accept = accept;
    return out;
  }
  if (kind == "answers") {
    QH_TRY_ASSIGN(answers, reader.required_value("answers"));
    // finish runs before the map is checked, so an extra member is reported ahead of a bad answer
    // text.
    QH_TRY_STATUS(reader.finish({"kind", "answers"}));
    QH_TRY_ASSIGN(map, question_answers(*answers));
    out.kind = Answer::Kind::Answers;
    out.answers = std::move(map);
    return out;
  }
  // Any other kind is refused, with "decision" and "answers" listed as the known ones.
  return json_unknown_variant(kind, kAnswerKinds);
}

Result<std::optional<Answer>> conversation_answer_lookup(TaskStore& store, std::string_view conversation_id,
                                                         int64_t turn, std::string_view request_id) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "SELECT answer FROM conversation_answers "
                                         "WHERE conversation_id=?1 AND turn=?2 AND request_id=?3"));
  QH_TRY_STATUS(stmt.bind(conversation_id, turn, request_id));
  QH_TRY_ASSIGN(row, stmt.step());
  // No matching row yields an empty optional rather than an error, while a stored text that fails
  // to parse does fail the lookup.
  if (!row) return std::optional<Answer>();
  QH_TRY_ASSIGN(text, stmt.read_text(0));
  QH_TRY_ASSIGN(answer, answer_from_json(text));
  return std::optional<Answer>(std::move(answer));
}

}  // namespace qh
