#include "mcp_server/receipts/receipts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/fast_reader.h"
#include "json/record_fields.h"
#include "json/writer.h"
#include "platform/platform.h"
#include "store/lock_file.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

constexpr char kUnitSeparator = '\x1f';

// The args member is written from the value; read, it is only checked to be
// there, and the parsed value is then moved into the receipt rather than
// copied (receipt files hold many thousands of them).
void write_receipt_args(JsonWriter& w, const JsonField<Receipt>& field, const Receipt& r) {
  w.key(field.key);
  w.json_value(r.args);
}
Status check_receipt_args(ObjectReader& reader, const JsonField<Receipt>& field, Receipt&) {
  QH_TRY_STATUS(reader.required_value(field.key));
  return ok_status();
}

const JsonField<Receipt> kReceiptFields[] = {
    json_field<&Receipt::id>("id"),
    json_field<&Receipt::ts>("ts"),
    json_field<&Receipt::prev>("prev"),
    json_field<&Receipt::client>("client"),
    json_field<&Receipt::scope>("scope"),
    json_field<&Receipt::tool>("tool"),
    JsonField<Receipt>{"args", JsonPresence::Required, &write_receipt_args, &check_receipt_args},
    json_field<&Receipt::outcome>("outcome"),
    json_field<&Receipt::project>("project"),
    json_field<&Receipt::detail>("detail"),
    json_field<&Receipt::hash>("hash"),
};

Result<Receipt> parse_receipt_line(std::string_view line) {
  QH_TRY_ASSIGN(value, json_parse_fast(line));
  Receipt r;
  {
    QH_TRY_ASSIGN(reader, ObjectReader::open(value, "struct Receipt"));
    QH_TRY_STATUS(json_read_fields(reader, r, kReceiptFields));
  }
  r.args = std::move(value["args"]);
  return r;
}

AppError read_failure(int err, const fs::path& path) {
  return AppError::from_errno(err).context(fmt::format("read {}", display_path(path)));
}

// Hands the receipts of an open file to `each` one by one, in file order,
// blank lines skipped: the file is read a piece at a time and no receipt is
// kept longer than its caller wants it (files grow to tens of megabytes).
// The first error ends the calls.
Status read_and_parse(int fd, const fs::path& path, const std::function<Status(Receipt&&)>& each) {
  std::optional<AppError> failed;
  Status read = for_each_line(fd, [&](std::string_view line) {
    if (failed || trim(line).empty()) return;
    auto receipt = parse_receipt_line(line);
    if (!receipt.ok()) {
      failed = std::move(receipt).error().context("corrupt receipt line");
      return;
    }
    if (Status taken = each(std::move(receipt).value()); !taken.ok()) failed = std::move(taken).error();
  });
  if (failed) return std::move(*failed);
  if (!read.ok()) return read_failure(read.error().os_error(), path);
  return ok_status();
}

}  // namespace

fs::path receipts_path(const fs::path& data_home) { return data_home / "connector-receipts.jsonl"; }

std::string receipt_chain_hash(const Receipt& r) {
  // Only a non-finite number fails to write; such args cannot be written
  // into a line either, so the hash it would get never matters.
  auto args_text = json_to_string(r.args);
  const std::string args = args_text.ok() ? std::move(args_text).value() : std::string();
  std::string input;
  input.reserve(r.prev.size() + r.id.size() + r.client.size() + r.scope.size() + r.tool.size() + args.size() +
                r.outcome.size() + 64);
  input += r.prev;
  const auto field = [&](std::string_view text) {
    input.push_back(kUnitSeparator);
    input += text;
  };
  field(r.id);
  field(std::to_string(r.ts));
  field(r.client);
  field(r.scope);
  field(r.tool);
  field(args);
  field(r.outcome);
  field(r.project.value_or(std::string()));
  field(r.detail.value_or(std::string()));
  return sha256_hex(input);
}

Result<std::string> receipt_to_line(const Receipt& receipt) {
  JsonWriter w;
  json_write_record(w, receipt, kReceiptFields);
  return std::move(w).finish();
}

Status receipts_for_each(const fs::path& path, const std::function<Status(Receipt&&)>& each) {
  // Non-blocking, so that a pipe in the file's place cannot stall the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return ok_status();
    return read_failure(errno, path);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return read_failure(errno, path);
  if (!S_ISREG(st.st_mode)) return AppError("not a regular file").context(fmt::format("read {}", display_path(path)));
  return read_and_parse(fd.get(), path, each);
}

Result<std::vector<Receipt>> receipts_read_all(const fs::path& path) {
  std::vector<Receipt> receipts;
  QH_TRY_STATUS(receipts_for_each(path, [&](Receipt&& r) {
    receipts.push_back(std::move(r));
    return ok_status();
  }));
  return receipts;
}

std::vector<Receipt> receipts_filter(std::vector<Receipt> receipts, const std::optional<std::string>& project,
                                     uint64_t limit) {
  if (project) {
    std::erase_if(receipts, [&](const Receipt& r) { return r.project != project; });
  }
  std::reverse(receipts.begin(), receipts.end());
  if (receipts.size() > limit) receipts.resize(static_cast<size_t>(limit));
  return receipts;
}

Result<std::vector<Receipt>> receipts_read_filtered(const fs::path& path, const std::optional<std::string>& project,
                                                    uint64_t limit) {
  QH_TRY_ASSIGN(receipts, receipts_read_all(path));
  return receipts_filter(std::move(receipts), project, limit);
}

Status ReceiptChainCheck::add(const Receipt& r) {
  ++count_;
  if (r.prev != expected_) {
    return AppError(fmt::format("receipt {} (line {}) does not chain to the previous line", r.id, count_));
  }
  if (receipt_chain_hash(r) != r.hash) {
    return AppError(fmt::format("receipt {} (line {}) was modified after it was written", r.id, count_));
  }
  expected_ = r.hash;
  return ok_status();
}

Status receipts_verify_chain(const std::vector<Receipt>& receipts) {
  ReceiptChainCheck chain;
  for (const Receipt& r : receipts) QH_TRY_STATUS(chain.add(r));
  return ok_status();
}

Result<Receipt> receipts_append(const fs::path& path, const ReceiptInput& input, RandomSource random) {
  if (path.has_parent_path()) {
    // The receipts live in the data home, which may be made here first.
    if (Status made = create_private_dirs(path.parent_path()); !made.ok()) {
      return AppError::from_errno(made.error().os_error(),
                                  fmt::format("could not create {}", display_path(path.parent_path())));
    }
  }
  const bool created = !path_exists_no_follow(path);
  // The lock is on the receipts file itself: every appender reads the last
  // hash and writes its line while holding it, so no two lines share a prev.
  QH_TRY_ASSIGN(lock, wait_lock_append_file(path, LockFileMessages{
                                                      fmt::format("{} is not a regular file", display_path(path)),
                                                      fmt::format("could not lock {}", display_path(path)),
                                                      fmt::format("could not open {}", display_path(path))}));
  // Only the last receipt matters to the chain: it is read from the end of
  // the file, so an append costs the same however long the file has grown
  // (`mcp receipts` checks the whole chain).
  auto tail = read_file_tail(lock.fd(), [](std::string_view line) { return trim(line).empty(); });
  if (!tail.ok()) return std::move(tail).error().context(fmt::format("read {}", display_path(path)));
  std::string last_hash(kReceiptGenesisHash);
  if (tail->last_line) {
    auto last = parse_receipt_line(*tail->last_line);
    if (!last.ok()) return std::move(last).error().context("corrupt receipt line");
    last_hash = std::move(last->hash);
  }

  Receipt r;
  auto raw_id = random(16);
  if (!raw_id.ok() || raw_id->size() != 16) {
    AppError error = raw_id.ok() ? AppError("short read") : std::move(raw_id).error();
    return std::move(error).context("could not draw a receipt id");
  }
  r.id = uuid_v4_from_bytes(std::move(raw_id).value());
  r.ts = unix_now_secs();
  r.prev = std::move(last_hash);
  r.client = input.client;
  r.scope = input.scope;
  r.tool = input.tool;
  r.args = input.args;
  r.outcome = input.outcome;
  r.project = input.project;
  r.detail = input.detail;
  r.hash = receipt_chain_hash(r);
  QH_TRY_ASSIGN(json_line, receipt_to_line(r));
  // A file whose last line has no line feed (an edit by hand, say) gets one
  // first: glued onto that line, the new receipt would spoil both.
  std::string line = tail->ends_with_line_feed ? std::string() : std::string("\n");
  line += json_line;
  line.push_back('\n');

  QH_TRY_STATUS(write_all(lock.fd(), line).context(fmt::format("could not append to {}", display_path(path))));
  QH_TRY_STATUS(platform::full_sync_fd(lock.fd()).context(fmt::format("could not flush {}", display_path(path))));
  if (created && path.has_parent_path()) QH_TRY_STATUS(platform::sync_directory(path.parent_path()));
  return r;
}

}  // namespace qh
