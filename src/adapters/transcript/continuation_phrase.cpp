/*
 * Answers the continuation-phrase question by delegating to TurnText's own check of the text.
 */
#include "adapters/transcript/continuation_phrase.h"

#include "adapters/transcript/turn_text.h"

namespace qh {

bool is_continuation_phrase(std::string_view text) { return TurnText::of(text).is_continuation_phrase(); }

}  // namespace qh
