#pragma once
// Where a JSON document leaves the program for another program to read.

#include <iosfwd>
#include <string_view>

namespace qh {

// Writes `document` and a line feed exactly as they are, past the escaping
// that text for a person gets on the command's streams, so that every value
// reaches the reader as the writer made it.
void print_json_document(std::ostream& out, std::string_view document);

}  // namespace qh
