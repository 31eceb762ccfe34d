#include "store/row_fields.h"

namespace qh::row_fields_detail {

Result<uint64_t> unsigned_in_range(int64_t v, uint64_t max) {
  if (v < 0 || static_cast<uint64_t>(v) > max) return AppError("out of range integral type conversion attempted");
  return static_cast<uint64_t>(v);
}

}  // namespace qh::row_fields_detail
