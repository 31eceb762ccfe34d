#include "mcp_server/receipts/receipts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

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

void write_receipt_args(JsonWriter& w, const nlohmann::json& args) { w.json_value(args); }
Result<nlohmann::json> read_receipt_args(const nlohmann::json& v) { return v; }
using ReceiptArgsCodec = JsonCodec<&write_receipt_args, &read_receipt_args>;

const JsonField<Receipt> kReceiptFields[] = {
    json_field<&Receipt::id>("id"),
    json_field<&Receipt::ts>("ts"),
    json_field<&Receipt::prev>("prev"),
    json_field<&Receipt::client>("client"),
    json_field<&Receipt::scope>("scope"),
    json_field<&Receipt::tool>("tool"),
    json_field<&Receipt::args, ReceiptArgsCodec>("args"),
    json_field<&Receipt::outcome>("outcome"),
    json_field<&Receipt::project>("project"),
    json_field<&Receipt::detail>("detail"),
    json_field<&Receipt::hash>("hash"),
};

Result<Receipt> parse_receipt_line(std::string_view line) {
  QH_TRY_ASSIGN(value, json_parse_fast(line));
  QH_TRY_ASSIGN(reader, ObjectReader::open(value, "struct Receipt"));
  return json_read_record(reader, kReceiptFields, JsonUnknownKeys::Ignore);
}

// Every receipt of a file's text, blank lines skipped.
Result<std::vector<Receipt>> parse_receipts(std::string_view text) {
  std::vector<Receipt> receipts;
  for (std::string_view line : text_lines(text)) {
    if (trim(line).empty()) continue;
    auto receipt = parse_receipt_line(line);
    if (!receipt.ok()) return std::move(receipt).error().context("corrupt receipt line");
    receipts.push_back(std::move(receipt).value());
  }
  return receipts;
}

AppError read_failure(int err, const fs::path& path) {
  return AppError::from_errno(err).context(fmt::format("read {}", display_path(path)));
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

Result<std::vector<Receipt>> receipts_read_all(const fs::path& path) {
  // Non-blocking, so that a pipe in the file's place cannot stall the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::vector<Receipt>();
    return read_failure(errno, path);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return read_failure(errno, path);
  if (!S_ISREG(st.st_mode)) return AppError("not a regular file").context(fmt::format("read {}", display_path(path)));
  QH_TRY_ASSIGN(text, read_all(fd.get()));
  return parse_receipts(text);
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

Status receipts_verify_chain(const std::vector<Receipt>& receipts) {
  std::string expected(kReceiptGenesisHash);
  size_t n = 1;
  for (const Receipt& r : receipts) {
    if (r.prev != expected) {
      return AppError(fmt::format("receipt {} (line {}) does not chain to the previous line", r.id, n));
    }
    if (receipt_chain_hash(r) != r.hash) {
      return AppError(fmt::format("receipt {} (line {}) was modified after it was written", r.id, n));
    }
    expected = r.hash;
    ++n;
  }
  return ok_status();
}

Result<Receipt> receipts_append(const fs::path& path, const ReceiptInput& input, RandomSource random) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return AppError(ec.message()).context(fmt::format("could not create {}", display_path(path.parent_path())));
  }
  const bool created = !path_exists_no_follow(path);
  // The lock is on the receipts file itself: every appender reads the last
  // hash and writes its line while holding it, so no two lines share a prev.
  QH_TRY_ASSIGN(lock, wait_lock_append_file(path, LockFileMessages{
                                                      fmt::format("{} is not a regular file", display_path(path)),
                                                      fmt::format("could not lock {}", display_path(path)),
                                                      fmt::format("could not open {}", display_path(path))}));
  auto text = read_all(lock.fd());
  if (!text.ok()) return read_failure(text.error().os_error(), path);
  QH_TRY_ASSIGN(existing, parse_receipts(*text));

  Receipt r;
  auto raw_id = random(16);
  if (!raw_id.ok() || raw_id->size() != 16) {
    AppError error = raw_id.ok() ? AppError("short read") : std::move(raw_id).error();
    return std::move(error).context("could not draw a receipt id");
  }
  r.id = uuid_v4_from_bytes(std::move(raw_id).value());
  r.ts = unix_now_secs();
  r.prev = existing.empty() ? std::string(kReceiptGenesisHash) : existing.back().hash;
  r.client = input.client;
  r.scope = input.scope;
  r.tool = input.tool;
  r.args = input.args;
  r.outcome = input.outcome;
  r.project = input.project;
  r.detail = input.detail;
  r.hash = receipt_chain_hash(r);
  QH_TRY_ASSIGN(line, receipt_to_line(r));
  line.push_back('\n');

  QH_TRY_STATUS(write_all(lock.fd(), line).context(fmt::format("could not append to {}", display_path(path))));
  QH_TRY_STATUS(platform::full_sync_fd(lock.fd()).context(fmt::format("could not flush {}", display_path(path))));
  if (created && path.has_parent_path()) QH_TRY_STATUS(platform::sync_directory(path.parent_path()));
  return r;
}

}  // namespace qh
