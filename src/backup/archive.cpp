/*
 * Writes and reads the backup archive as a plain ustar stream, and checks a finished archive
 * against its manifest. Writing goes through ArchiveWriter: write_tar_entry emits a 512-byte
 * header, the entry data and zero padding to the next block, and returns the SHA-256 of the data
 * for the manifest. Reading goes the other way. read_tar_archive walks the headers through
 * ArchiveReader and hands each entry to a step callback as a TarEntryData, which limits reads to
 * that entry's size. verify_archive uses such a step to hash every entry and parse manifest.json,
 * then matches the two.
 */
#include "backup/archive.h"

#include <fcntl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "core/fd_io.h"
#include "core/hash.h"
#include "core/text.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "logging/log_macros.h"
#include "platform/platform.h"

namespace qh {

namespace {

// Offsets and lengths of the ustar header fields used here: name at 0 (100 bytes), size at 124,
// checksum at 148 (8 bytes), typeflag at 156, magic at 257 and prefix at 345 (155 bytes). The
// mode, uid, gid and mtime fields at 100, 108, 116 and 136 are written by literal offset further
// down.
constexpr size_t kBlock = 512;
constexpr size_t kNameLen = 100;
constexpr size_t kPrefixLen = 155;
constexpr size_t kChecksumAt = 148;
constexpr size_t kChecksumLen = 8;
constexpr size_t kTypeflagAt = 156;
constexpr size_t kMagicAt = 257;
constexpr size_t kSizeAt = 124;
constexpr size_t kPrefixAt = 345;

// The ustar checksum is the unsigned sum of all 512 header bytes, with the 8 checksum bytes
// counted as spaces. Writer and reader both use this function, so a header that has not been
// changed since writing sums to the value stored in it. The largest possible sum is 512 × 255 =
// 130560, which is under 8^6, so it always fits the six octal digits written below.
uint64_t header_sum(const char* block) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_checksum = i >= kChecksumAt && i < kChecksumAt + kChecksumLen;
    sum += in_checksum ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

// The zero bytes that bring an entry's data up to a whole block. For example, size 1000 gives 1000
// % 512 = 488, and 512 − 488 = 24. Size 1024 gives (512 − 0) % 512 = 0, so an exact multiple gets
// no padding.
uint64_t padding_of(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// The name and prefix fields of an entry name, or the too-long refusal.
Result<std::pair<std::string_view, std::string_view>> split_entry_name(std::string_view name) {
  // A name of up to 100 bytes goes whole into the name field and the prefix stays empty. A name of
  // exactly 100 bytes has no terminating NUL, which field_text allows for on the reading side.
  if (name.size() <= kNameLen) return std::pair<std::string_view, std::string_view>{std::string_view(), name};
  // Tries the slashes from left to right and splits at the first one that fits. For example, a
  // 130-byte name with a slash at offset 40 becomes a 40-byte prefix and an 89-byte name. The
  // slash itself goes into neither field; the reader puts it back.
  for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    const size_t after = name.size() - slash - 1;
    // The prefix must fit its 155 bytes, and the part after the slash must be 1 to 100 bytes. That
    // rules out splitting at a trailing slash.
    if (slash <= kPrefixLen && after >= 1 && after <= kNameLen) {
      return std::pair<std::string_view, std::string_view>{name.substr(0, slash), name.substr(slash + 1)};
    }
    // Later slashes lie further right, so once one slash is past 155 no later slash can give a
    // prefix that fits.
    if (slash > kPrefixLen) break;
  }
  return AppError(fmt::format("{} is too long for a backup archive", name));
}

// Builds one regular-file header in a zero-filled block, so every unused field and the end of each
// text field read as NUL. The name and prefix lengths are already bounded by split_entry_name, so
// the copies stay inside their fields.
Status write_entry_header(ArchiveWriter& writer, std::string_view name, uint64_t size) {
  QH_TRY_ASSIGN(parts, split_entry_name(name));
  std::array<char, kBlock> h{};
  std::copy(parts.second.begin(), parts.second.end(), h.data());
  // Mode 0600, uid 0 and gid 0 are the same for every entry. Only size and mtime vary.
  QH_TRY_STATUS(write_tar_octal_field(h.data() + 100, 8, 0600));
  QH_TRY_STATUS(write_tar_octal_field(h.data() + 108, 8, 0));
  QH_TRY_STATUS(write_tar_octal_field(h.data() + 116, 8, 0));
  QH_TRY_STATUS(write_tar_octal_field(h.data() + kSizeAt, 12, size));
  QH_TRY_STATUS(write_tar_octal_field(h.data() + 136, 12, writer.mtime()));
  // Per ustar, the checksum field holds spaces while the sum is taken. header_sum treats those
  // bytes as spaces anyway.
  std::memset(h.data() + kChecksumAt, ' ', kChecksumLen);
  h[kTypeflagAt] = '0';
  std::memcpy(h.data() + kMagicAt, "ustar\0" "00", 8);
  std::copy(parts.first.begin(), parts.first.end(), h.data() + kPrefixAt);
  // The sum is stored as six octal digits, then a NUL, then a space, which is the conventional
  // layout of the checksum field.
  const std::string sum = fmt::format("{:06o}", header_sum(h.data()));
  std::memcpy(h.data() + kChecksumAt, sum.data(), 6);
  h[kChecksumAt + 6] = '\0';
  h[kChecksumAt + 7] = ' ';
  return writer.write(std::string_view(h.data(), h.size()));
}

Status write_entry_padding(ArchiveWriter& writer, uint64_t size) {
  // A single static block of zeros serves all padding. padding_of never asks for more than 511
  // bytes of it.
  static const std::array<char, kBlock> kZeros{};
  return writer.write(std::string_view(kZeros.data(), padding_of(size)));
}

// Reads exactly `want` bytes; false when the archive ends first.
Result<bool> read_exact(ArchiveReader& archive, char* out, size_t want) {
  size_t got = 0;
  while (got < want) {
    QH_TRY_ASSIGN(n, archive.read(out + got, want - got));
    if (n == 0) return false;
    got += n;
  }
  return true;
}

AppError archive_truncated(AppError cause) { return std::move(cause).context("the archive is truncated"); }

// Skips `count` bytes; false when the archive ends first.
Result<bool> skip_bytes(ArchiveReader& archive, uint64_t count) {
  // Reads into a scratch buffer and discards it, one buffer-sized piece at a time. This keeps
  // memory fixed however large the skipped entry is.
  std::array<char, kArchiveBufferBytes> sink;
  while (count > 0) {
    QH_TRY_ASSIGN(n, archive.read(sink.data(), static_cast<size_t>(std::min<uint64_t>(count, sink.size()))));
    if (n == 0) return false;
    count -= n;
  }
  return true;
}

// Text fields end at their first NUL, or fill the whole field when they have none. A 100-byte name
// therefore reads back whole.
std::string_view field_text(const char* at, size_t len) {
  const void* nul = std::memchr(at, '\0', len);
  return std::string_view(at, nul ? static_cast<const char*>(nul) - at : len);
}

// --- manifest.json ----------------------------------------------------------

constexpr JsonField<FileEntry> kFileEntryFields[] = {
    json_field<&FileEntry::path>("path"),
    json_field<&FileEntry::bytes>("bytes"),
    json_field<&FileEntry::sha256>("sha256"),
};

using FileEntryCodec = JsonRecord<kFileEntryFields, "struct FileEntry", JsonUnknownKeys::Refuse>;

using SchemaVersions = std::map<std::string, std::map<std::string, int64_t>>;

// The two-level map of store path to schema name to version. Both levels are written as sorted
// objects.
void write_schema_versions(JsonWriter& w, const SchemaVersions& versions) {
  w.begin_sorted_object();
  for (const auto& [store, names] : versions) {
    w.key(store).begin_sorted_object();
    for (const auto& [name, version] : names) w.member(name, version);
    w.end_object();
  }
  w.end_object();
}

// Accepts any object of objects of integers. Each error carries the JSON path of the member that
// failed, for example the store key and then the name key.
Result<SchemaVersions> read_schema_versions_json(const nlohmann::json& v, const JsonPath& path) {
  if (!v.is_object()) return json_error_place(json_invalid_type(v, "a map"), path);
  SchemaVersions out;
  for (const auto& [store, names] : v.items()) {
    const JsonPath at = json_path_child(path, store);
    if (!names.is_object()) return json_error_place(json_invalid_type(names, "a map"), at);
    auto& into = out[store];
    for (const auto& [name, version] : names.items()) {
      auto n = json_get<int64_t>(version);
      if (!n.ok()) return json_error_place(std::move(n).error(), json_path_child(at, name));
      into[name] = *n;
    }
  }
  return out;
}
using SchemaVersionsCodec = JsonCodec<&write_schema_versions, &read_schema_versions_json>;

// The manifest's members in the order manifest_to_file_text writes them. The strict reader uses
// the same table, so each field listed here is required.
constexpr JsonField<Manifest> kManifestFields[] = {
    json_field<&Manifest::format>("format"),
    json_field<&Manifest::quillhart_version>("quillhart_version"),
    json_field<&Manifest::created_at>("created_at"),
    json_field<&Manifest::include_evidence>("include_evidence"),
    json_field<&Manifest::schema_versions, SchemaVersionsCodec>("schema_versions"),
    json_field<&Manifest::files, JsonList<FileEntry, FileEntryCodec>>("files"),
    json_field<&Manifest::digest>("digest"),
};

// Reads the rest of an entry into memory (the manifest, already size-checked).
Result<std::string> read_entry_whole(TarEntryData& data) {
  // The caller has already refused sizes over kManifestMaxBytes, so this allocation is bounded.
  // TarEntryData::read fails rather than returning 0 while data remain, so the loop ends with got
  // equal to the entry size.
  std::string text(static_cast<size_t>(data.left()), '\0');
  size_t got = 0;
  while (got < text.size()) {
    QH_TRY_ASSIGN(n, data.read(text.data() + got, text.size() - got));
    if (n == 0) break;
    got += n;
  }
  text.resize(got);
  return text;
}

// Hashes the rest of an entry in 8 KiB reads.
Result<std::string> hash_entry(TarEntryData& data) {
  Sha256Stream hash;
  std::array<char, kArchiveBufferBytes> buf;
  for (;;) {
    QH_TRY_ASSIGN(n, data.read(buf.data(), buf.size()));
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), n));
  }
  return hash.finish_hex();
}

// Refuses empty components as well as "." and "..". This catches "a//b", a leading slash (an
// absolute path) and a trailing slash.
bool path_component_ok(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

}  // namespace

// --- Writing ----------------------------------------------------------------

ArchiveWriter::ArchiveWriter(UniqueFd fd, int64_t mtime_secs)
    : fd_(std::move(fd)), mtime_(static_cast<uint64_t>(std::max<int64_t>(mtime_secs, 0))) {
  // Reserving once means appends up to kArchiveBufferBytes never reallocate.
  buffer_.reserve(kArchiveBufferBytes);
}

Status ArchiveWriter::write(std::string_view bytes) {
  // Flushing before any direct write keeps the bytes in call order. For example, with 8000 bytes
  // buffered, a 512-byte write flushes and then buffers. A 64 KiB piece flushes and then goes to
  // the file directly. An 8192-byte piece on an empty buffer skips the flush and is still written
  // directly.
  if (buffer_.size() + bytes.size() > kArchiveBufferBytes) QH_TRY_STATUS(flush());
  // A piece as large as the buffer goes straight to the file.
  if (bytes.size() >= kArchiveBufferBytes) return write_all(fd_.get(), bytes);
  buffer_.append(bytes);
  return ok_status();
}

Status ArchiveWriter::flush() {
  if (buffer_.empty()) return ok_status();
  Status written = write_all(fd_.get(), buffer_);
  buffer_.clear();
  return written;
}

Status ArchiveWriter::finish() {
  // Two zero blocks mark the end of the archive. The reader stops at the first of them.
  static const std::array<char, 2 * kBlock> kEnd{};
  QH_TRY_STATUS(write(std::string_view(kEnd.data(), kEnd.size())));
  QH_TRY_STATUS(flush());
  QH_TRY_STATUS(platform::full_sync_fd(fd_.get()));
  // A close failure is reported, because the archive counts as written only once the file closes
  // cleanly after the sync.
  if (fd_.close() != 0) return AppError::from_errno(errno);
  return ok_status();
}

Status write_tar_octal_field(char* field, size_t width, uint64_t value) {
  // The value is zero-padded to width − 1 octal digits. For example, width 8 and 0600 give
  // "0000600". A value that needs more digits makes the string longer and is refused. With the
  // 12-byte size field that caps an entry at 8^11 − 1 bytes.
  const std::string digits = fmt::format("{:0{}o}", value, width - 1);
  if (digits.size() != width - 1) return AppError(fmt::format("{} does not fit a tar header field", value));
  std::memcpy(field, digits.data(), digits.size());
  field[width - 1] = '\0';
  return ok_status();
}

// The header promises `size` bytes, so exactly that many are copied, in chunks of up to
// kArchiveCopyChunk. Bytes the file gains after the size was taken are not archived. The hash
// covers just the bytes written, so it matches what verify_archive recomputes.
Result<std::string> write_tar_entry(ArchiveWriter& writer, std::string_view name, uint64_t size, int source_fd) {
  QH_TRY_STATUS(write_entry_header(writer, name, size));
  Sha256Stream hash;
  std::string buf(kArchiveCopyChunk, '\0');
  uint64_t copied = 0;
  while (copied < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - copied, buf.size()));
    const ssize_t n = read_some(source_fd, buf.data(), want);
    if (n < 0) return AppError::from_errno(errno);
    // Running out of data before `size` bytes would leave the header's length wrong, so the entry
    // fails instead of being padded out.
    if (n == 0) return AppError(fmt::format("{} shrank while it was archived; retry the backup", name));
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    hash.update(piece);
    QH_TRY_STATUS(writer.write(piece));
    copied += static_cast<uint64_t>(n);
  }
  QH_TRY_STATUS(write_entry_padding(writer, size));
  return hash.finish_hex();
}

Result<std::string> write_tar_entry(ArchiveWriter& writer, std::string_view name, std::string_view data) {
  QH_TRY_STATUS(write_entry_header(writer, name, data.size()));
  QH_TRY_STATUS(writer.write(data));
  QH_TRY_STATUS(write_entry_padding(writer, data.size()));
  return sha256_hex(data);
}

// --- Reading ----------------------------------------------------------------

ArchiveReader::ArchiveReader(UniqueFd fd) : fd_(std::move(fd)), buffer_(kArchiveBufferBytes, '\0') {}

Result<size_t> ArchiveReader::read(char* out, size_t want) {
  // Answers 0 for an empty request without touching the file. Callers treat 0 as end of data, so
  // this case has to stay a no-op.
  if (want == 0) return size_t{0};
  if (at_ == end_) {
    // A read as large as the buffer bypasses it.
    if (want >= buffer_.size()) {
      const ssize_t n = read_some(fd_.get(), out, want);
      if (n < 0) return AppError::from_errno(errno);
      return static_cast<size_t>(n);
    }
    // With the buffer drained, one file read refills it. Any bytes left from an earlier refill are
    // always handed out before the file is read again, which keeps the stream in order.
    const ssize_t n = read_some(fd_.get(), buffer_.data(), buffer_.size());
    if (n < 0) return AppError::from_errno(errno);
    at_ = 0;
    end_ = static_cast<size_t>(n);
    // The file has ended. at_ and end_ are both 0, so the next call tries the file again.
    if (end_ == 0) return size_t{0};
  }
  const size_t take = std::min(want, end_ - at_);
  std::memcpy(out, buffer_.data() + at_, take);
  at_ += take;
  return take;
}

Result<size_t> TarEntryData::read(char* out, size_t want) {
  // Caps each request at the bytes this entry still has. Once left_ reaches 0 the entry reports
  // its end without reading the archive, so the next header is never consumed here.
  const size_t take = static_cast<size_t>(std::min<uint64_t>(want, left_));
  if (take == 0) return size_t{0};
  QH_TRY_ASSIGN(n, archive_.read(out, take));
  // The archive returned nothing while the entry still owed bytes. The name comes from the
  // archive, so its control characters are escaped in the message.
  if (n == 0) return AppError(fmt::format("the archive is truncated inside {}", escape_control_chars(name_)));
  left_ -= n;
  return n;
}

Result<uint64_t> parse_tar_octal_field(std::string_view bytes, std::string_view field_name) {
  const auto corrupt = [&](std::string cause) {
    return AppError(std::move(cause)).context(fmt::format("corrupt tar header ({})", field_name));
  };
  // Checking UTF-8 first keeps the later error message, which quotes the field, valid text.
  if (!is_valid_utf8(bytes)) return corrupt("the field is not UTF-8");
  // NUL and space both count as padding at either end, as different tar writers fill numeric
  // fields with either. For example, the checksum field "001234\0 " trims to "001234", which is
  // 668.
  const auto padding = [](char c) { return c == '\0' || c == ' '; };
  while (!bytes.empty() && padding(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && padding(bytes.back())) bytes.remove_suffix(1);
  // A single leading plus sign is accepted and dropped.
  if (!bytes.empty() && bytes.front() == '+') bytes.remove_prefix(1);
  if (bytes.empty()) return corrupt("the field is empty");
  uint64_t value = 0;
  for (char c : bytes) {
    if (c < '0' || c > '7') return corrupt(fmt::format("invalid octal digit in \"{}\"", bytes));
    // Shifting left by three would lose high bits once the value is above UINT64_MAX >> 3, so the
    // field is refused before that happens.
    if (value > (UINT64_MAX >> 3)) return corrupt("the number does not fit 64 bits");
    value = (value << 3) | static_cast<uint64_t>(c - '0');
  }
  return value;
}

Status read_tar_archive(ArchiveReader& archive, const TarEntryStep& step) {
  std::array<char, kBlock> h;
  for (;;) {
    // A read error and a short read are both reported as a truncated archive, the first keeping
    // the system's error as its cause.
    auto whole = read_exact(archive, h.data(), h.size());
    if (!whole.ok()) return archive_truncated(std::move(whole).error());
    if (!*whole) return archive_truncated(AppError("unexpected end of file"));
    // Reading stops at the first all-zero block, without looking at anything after it.
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) return ok_status();

    QH_TRY_ASSIGN(checksum, parse_tar_octal_field(std::string_view(h.data() + kChecksumAt, kChecksumLen), "checksum"));
    // The checksum is checked before any other field is trusted, so a damaged header is reported
    // as corrupt rather than by whichever field it spoils.
    if (checksum != header_sum(h.data())) return AppError("a tar header checksum does not match (corrupt archive)");
    if (std::string_view(h.data() + kMagicAt, 5) != "ustar") return AppError("not a ustar archive");
    // Typeflag NUL and '0' both mean a regular file. Any other kind of entry ends the reading.
    if (h[kTypeflagAt] != '\0' && h[kTypeflagAt] != '0') {
      return AppError("the archive holds a non-file entry; backups contain regular files only");
    }
    QH_TRY_ASSIGN(size, parse_tar_octal_field(std::string_view(h.data() + kSizeAt, 12), "size"));
    const std::string_view name = field_text(h.data(), kNameLen);
    const std::string_view prefix = field_text(h.data() + kPrefixAt, kPrefixLen);
    if (!is_valid_utf8(name) || !is_valid_utf8(prefix)) return AppError("a tar entry name is not UTF-8");
    // The slash that split_entry_name dropped is restored between prefix and name.
    const std::string full = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);

    TarEntryData data(archive, size, full);
    QH_TRY_STATUS(step(full, size, data));
    // Whatever the step left unread is skipped, so the next loop starts on a header. Running short
    // here is reported against the entry's own name.
    auto skipped = skip_bytes(archive, data.left());
    if (!skipped.ok()) return std::move(skipped).error();
    if (!*skipped) return AppError(fmt::format("the archive is truncated inside {}", escape_control_chars(full)));
    // The padding is skipped by the same rule the writer used, keyed on the header's size.
    auto padded = skip_bytes(archive, padding_of(size));
    if (!padded.ok()) return archive_truncated(std::move(padded).error());
    if (!*padded) return archive_truncated(AppError("unexpected end of file"));
  }
}

// --- The manifest -----------------------------------------------------------

std::string manifest_digest(const std::vector<FileEntry>& files) {
  // The digest seals the file list alone. The compact style and the list codec fix the exact bytes
  // that get hashed, so writer and verifier must both come through this function.
  JsonWriter w(JsonStyle::Compact);
  JsonList<FileEntry, FileEntryCodec>::write(w, files);
  // Texts and unsigned integers always write.
  auto text = std::move(w).finish();
  return sha256_hex(text.ok() ? *text : std::string());
}

bool is_allowed_backup_path(std::string_view path) {
  // Builds the component list and refuses empty, "." or ".." parts, so the shape checks below can
  // rely on the list. For example, "maintenance/repo/policy.json" splits into three parts and
  // passes. "maintenance/repo/x.json" splits into three parts but is refused.
  if (path.empty() || path.size() > 4096) return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  if (!is_valid_utf8(path) || has_control_code(path)) return false;
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t slash = path.find('/', at);
    const std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!path_component_ok(part)) return false;
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  for (std::string_view store : kBackupStorePaths) {
    if (path == store) return true;
  }
  if (path == "config.toml") return true;
  // Any single valid component is accepted as the repository name in the middle.
  if (parts.size() == 3 && parts[0] == "maintenance" && (parts[2] == "policy.json" || parts[2] == "intake.json")) {
    return true;
  }
  // Evidence may sit at any depth, but it needs at least one component below the root. The bare
  // name "maintenance-evidence" is refused.
  return parts.size() >= 2 && parts[0] == "maintenance-evidence";
}

std::string manifest_to_file_text(const Manifest& manifest) {
  JsonWriter w(JsonStyle::Pretty);
  json_write_record(w, manifest, kManifestFields);
  auto text = std::move(w).finish();
  return text.ok() ? std::move(text).value() : std::string();
}

Result<Manifest> manifest_from_file_text(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  return json_read_record_at(value, JsonPath{}, "struct Manifest", kManifestFields, JsonUnknownKeys::Refuse);
}

nlohmann::json backup_manifest_to_json(const Manifest& manifest) {
  auto value = json_record_value(manifest, kManifestFields);
  if (value.ok()) return std::move(value).value();
  // Texts and integers always write.
  QH_LOG_DEBUG("the manifest did not write as a value: {}", value.error().to_string());
  return nullptr;
}

// --- Verifying --------------------------------------------------------------

Result<ArchiveReader> open_archive_for_reading(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the archive descriptor from being inherited by child processes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return AppError::from_errno(errno);
  return ArchiveReader(std::move(fd));
}

Result<Manifest> verify_archive(const std::filesystem::path& path) {
  auto opened = open_archive_for_reading(path);
  if (!opened.ok()) return std::move(opened).error().context(fmt::format("could not open {}", path.string()));
  ArchiveReader& archive = *opened;

  // For each allowed entry, the size from its header and the SHA-256 of its data, to be matched
  // against the manifest afterwards.
  struct Seen {
    uint64_t size = 0;
    std::string sha256;
  };
  std::map<std::string, Seen> seen;
  std::optional<Manifest> manifest;
  const TarEntryStep step = [&](const std::string& name, uint64_t size, TarEntryData& data) -> Status {
    // Names come from the archive: shown with their control characters escaped.
    if (seen.contains(name)) {
      return AppError(fmt::format("{} appears twice in the archive", escape_control_chars(name)));
    }
    // Only the first manifest.json is parsed, and it never enters `seen`. A second one fails
    // is_allowed_backup_path and is reported as an unexpected path. The size is checked before any
    // data is read.
    if (name == kManifestEntryName && !manifest) {
      if (size > kManifestMaxBytes) return AppError("the manifest is too large");
      QH_TRY_ASSIGN(text, read_entry_whole(data));
      auto parsed = manifest_from_file_text(text);
      if (!parsed.ok()) return std::move(parsed).error().context("the manifest is not valid backup JSON");
      manifest = std::move(*parsed);
      return ok_status();
    }
    if (!is_allowed_backup_path(name)) {
      return AppError(fmt::format("the archive holds an unexpected path: {}", escape_control_chars(name)));
    }
    QH_TRY_ASSIGN(digest, hash_entry(data));
    seen.emplace(name, Seen{size, std::move(digest)});
    return ok_status();
  };
  QH_TRY_STATUS(read_tar_archive(archive, step));

  if (!manifest) return AppError("the archive has no manifest.json; it is not a Quillhart backup");
  if (manifest->format != kBackupFormat) {
    return AppError(fmt::format("unsupported backup format {}", escape_control_chars(manifest->format)));
  }
  // Requires strictly ascending paths. This rejects both disorder and repeats, so each listed path
  // is unique.
  for (size_t i = 1; i < manifest->files.size(); ++i) {
    if (!(manifest->files[i - 1].path < manifest->files[i].path)) {
      return AppError("the manifest lists files out of order or twice (tampered or corrupt)");
    }
  }
  if (manifest_digest(manifest->files) != manifest->digest) {
    return AppError("the manifest digest does not match its file list (tampered or corrupt)");
  }
  // Every listed file must appear with the size and hash recorded for it.
  for (const FileEntry& f : manifest->files) {
    auto it = seen.find(f.path);
    if (it == seen.end()) return AppError(fmt::format("{} is listed but missing from the archive", f.path));
    if (it->second.size != f.bytes || it->second.sha256 != f.sha256) {
      return AppError(fmt::format("{} does not match its recorded SHA-256 (tampered or corrupt)", f.path));
    }
  }
  // Each listed path is unique and was found in `seen`. Equal counts therefore mean `seen` holds
  // nothing beyond the list.
  if (seen.size() != manifest->files.size()) return AppError("the archive holds files the manifest does not list");
  return std::move(*manifest);
}

}  // namespace qh
