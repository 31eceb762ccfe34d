#pragma once
// Reading the rows of one query of the authentication store into a list.

#include <utility>
#include <vector>

#include "base/result.h"
#include "store/statement.h"

namespace qh {

// Steps through every row of a prepared, bound statement, hands each to
// `read` (which returns Result<T>) and collects the values in row order; the
// first error ends it and no partial list is returned.
template <typename T, typename Read>
Result<std::vector<T>> collect_auth_rows(Statement& stmt, Read&& read) {
  std::vector<T> rows;
  while (true) {
    QH_TRY_ASSIGN(more, stmt.step());
    if (!more) return rows;
    QH_TRY_ASSIGN(row, read(static_cast<const Statement&>(stmt)));
    rows.push_back(std::move(row));
  }
}

}  // namespace qh
