#pragma once
// The user's answers to an agent's requests, written by the desktop
// application into `conversation_answers` and only read here.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

struct TaskStore;

// {"kind":"decision","accept":bool} or {"kind":"answers","answers":{id:text}}.
struct Answer {
  enum class Kind { Decision, Answers };
  Kind kind = Kind::Decision;
  bool accept = false;                         // Decision
  std::map<std::string, std::string> answers;  // Answers: question id to text
  bool operator==(const Answer&) const = default;
};

// Reads an answer: one object, "kind" anywhere among the members, the
// variant's member required, no other member.
Result<Answer> answer_from_json(std::string_view text);

// The answer stored for this conversation, turn and request, if any.
Result<std::optional<Answer>> conversation_answer_lookup(TaskStore& store, std::string_view conversation_id,
                                                         int64_t turn, std::string_view request_id);

}  // namespace qh
