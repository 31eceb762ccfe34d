/*
 * Writes a JSON document plus one line feed as a single verbatim write.
 */
#include "json/json_output.h"

#include <string>

#include "core/shown_text_buf.h"

namespace qh {

void print_json_document(std::ostream& out, std::string_view document) {
  std::string line(document);
  line += '\n';
  write_verbatim(out, line);
}

}  // namespace qh
