// The backup archive format: the bytes an entry is written as, the reader's
// checks at every header field and boundary, the manifest's strict form and
// digest, the allowed paths, the whole-archive check, and the manifest as a
// value.

#include "backup/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backup/archive_fixture.h"
#include "core/hash.h"
#include "support/json_text.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Every archive in these tests carries this modification time, so the mtime header field can be
// compared byte for byte.
constexpr int64_t kMtime = test::kArchiveFixtureMtime;

using Entry = test::ArchiveEntry;
using test::backup_entries;
using test::manifest_of;

// An archive file in a directory of its own.
class ArchiveFile {
 public:
  // Each ArchiveFile owns its own temp folder, so tests that write several archives never share a
  // path.
  fs::path path() const { return dir_ / "a.tar"; }
  // Without `end_blocks` the archive is left open-ended, which lets tests build truncated or
  // unfinished archives.
  Status write(const std::vector<Entry>& entries, bool end_blocks = true) const {
    return test::write_archive_file(path(), entries, end_blocks);
  }
  std::string bytes() const { return test::read_all(path()); }
  // Replaces the whole file so a damaged copy of a good archive can be read back in its place.
  void set_bytes(const std::string& b) const { dir_.write("a.tar", b); }

 private:
  test::TempDir dir_;
};

// Success maps to "ok" so each case can expect one string, whether the archive passes or fails.
std::string verify_error(const ArchiveFile& f) {
  auto r = verify_archive(f.path());
  return r.ok() ? "ok" : r.error().to_string();
}

// Reads every entry of the archive file: names, sizes and data.
Result<std::vector<Entry>> read_entries(const ArchiveFile& f) {
  // Any failure to open or read the archive returns its error, so callers compare error text
  // directly.
  QH_TRY_ASSIGN(reader, open_archive_for_reading(f.path()));
  std::vector<Entry> out;
  QH_TRY_STATUS(read_tar_archive(reader, [&](const std::string& name, uint64_t size, TarEntryData& data) -> Status {
    std::string bytes(size, '\0');
    size_t got = 0;
    // Data is read in a loop because one read may return fewer bytes than asked for.
    while (got < size) {
      QH_TRY_ASSIGN(n, data.read(bytes.data() + got, size - got));
      // A zero-length read ends the loop early, and the entry then keeps only the bytes that
      // arrived.
      if (n == 0) break;
      got += n;
    }
    out.push_back({name, bytes.substr(0, got)});
    return ok_status();
  }));
  return out;
}

// Builds a 12-byte tar numeric field: eleven zero-padded octal digits and a NUL, e.g. 700 becomes
// "00000001274" followed by NUL.
std::string octal11(uint64_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%011llo", static_cast<unsigned long long>(v));
  return std::string(buf, 11) + std::string(1, '\0');
}

// Recomputes the header checksum the tar way: the 8 checksum bytes count as blanks, and all 512
// bytes are summed unsigned. The largest sum, 512 × 255 = 130560, is 377000 in octal, so six
// digits always fit. snprintf puts a NUL at 154, and 155 is set to a blank.
void fix_checksum(std::string& archive, size_t header_at) {
  char* h = archive.data() + header_at;
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
}

TEST(BackupArchive, EntryLayoutAndSizeBoundaries) {
  struct Case {
    size_t size;
    size_t archive_bytes;  // one entry and the end blocks
  };
  // Data is padded to whole 512-byte blocks after the 512-byte header, and 1024 bytes of end
  // blocks follow. So 0 bytes need no data block, 1 and 512 need one, and 513 need two.
  const Case cases[] = {{0, 512 + 1024}, {1, 1024 + 1024}, {512, 1024 + 1024}, {513, 1536 + 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ArchiveFile f;
    const std::string data(c.size, 'x');
    ASSERT_TRUE(f.write({{"config.toml", data}}).ok());
    const std::string bytes = f.bytes();
    // Checks the header field by field: name at 0, mode at 100, uid and gid at 108, size at 124,
    // mtime at 136, type flag at 156 and magic with version at 257.
    EXPECT_EQ(bytes.size(), c.archive_bytes);
    EXPECT_EQ(bytes.substr(0, 12), std::string("config.toml\0", 12));
    EXPECT_EQ(bytes.substr(100, 8), std::string("0000600\0", 8));
    EXPECT_EQ(bytes.substr(108, 16), std::string("0000000\0" "0000000\0", 16));
    EXPECT_EQ(bytes.substr(124, 12), octal11(c.size));
    EXPECT_EQ(bytes.substr(136, 12), octal11(kMtime));
    EXPECT_EQ(bytes[156], '0');
    EXPECT_EQ(bytes.substr(257, 8), std::string("ustar\0" "00", 8));
    // The checksum: six octal digits, NUL, blank; the header's own sum.
    std::string header = bytes.substr(0, 512);
    EXPECT_EQ(header.substr(154, 2), std::string("\0 ", 2));
    // Recomputing the checksum over the written header must leave it unchanged, which proves the
    // writer stored the header's own sum.
    fix_checksum(header, 0);
    EXPECT_EQ(header, bytes.substr(0, 512));
    // Data then zero padding up to the block.
    EXPECT_EQ(bytes.substr(512, c.size), data);
    // The padding length is the total less end blocks, header and data; for 513 bytes that is 2560
    // − 1024 − 512 − 513 = 511 zeros.
    EXPECT_EQ(bytes.substr(512 + c.size, c.archive_bytes - 1024 - 512 - c.size),
              std::string(c.archive_bytes - 1024 - 512 - c.size, '\0'));
    auto back = read_entries(f);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].data, data);
  }
}

TEST(BackupArchive, LongNamesSplitAtTheLeftmostSlashThatFits) {
  const std::string a100(100, 'a');
  struct Case {
    std::string name;
    // A name longer than the 100-byte name field is split at a slash into a prefix of up to 155
    // bytes, stored at offset 345, and the rest.
    std::string prefix;  // empty: stored whole in the name field
    std::string field;
    bool fits = true;
  };
  const std::string seg99(99, 'n');
  // The first three cases trace the split. 100 bytes fits whole. 101 bytes splits at the first
  // slash into a 20-byte prefix and an 80-byte name. With "x/" the first slash would leave 101
  // bytes, so the second slash is used.
  const std::vector<Case> cases = {
      {"maintenance-evidence/" + std::string(79, 'e'), "", "maintenance-evidence/" + std::string(79, 'e')},
      // 101 bytes: the first slash leaves a name of 80 bytes.
      {"maintenance-evidence/" + std::string(80, 'e'), "maintenance-evidence", std::string(80, 'e')},
      // The first slash would leave a name over 100 bytes; the second fits.
      {"maintenance-evidence/x/" + seg99, "maintenance-evidence/x", seg99},
      // Prefix of exactly 155 bytes.
      {std::string(155, 'p') + "/" + seg99, std::string(155, 'p'), seg99},
      // The only slash leaves a prefix of 156 bytes.
      {std::string(156, 'p') + "/" + seg99, "", "", false},
      // A name of 101 bytes without any slash.
      {std::string(101, 'q'), "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    ArchiveFile f;
    Status written = f.write({{c.name, "d"}});
    if (!c.fits) {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().to_string(), c.name + " is too long for a backup archive");
      continue;
    }
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    const std::string bytes = f.bytes();
    EXPECT_EQ(bytes.substr(0, c.field.size()), c.field);
    EXPECT_EQ(bytes.substr(345, c.prefix.size()), c.prefix);
    // A 155-byte prefix fills its field with no room left, so a NUL terminator is expected only
    // after a shorter prefix.
    if (c.prefix.size() < 155) {
      EXPECT_EQ(bytes[345 + c.prefix.size()], '\0');
    }
    auto back = read_entries(f);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // The reader joins prefix and name again, so every stored name must come back unchanged.
    EXPECT_EQ((*back)[0].name, c.name);
  }
}

TEST(BackupArchive, OctalFieldsAndSizesPastTheHeader) {
  char field[12];
  // Eleven octal digits hold at most 8^11 − 1 = 8589934591, so one more no longer fits the field.
  EXPECT_TRUE(write_tar_octal_field(field, 12, 8589934591ull).ok());  // 8 GiB - 1
  EXPECT_EQ(std::string(field, 12), std::string("77777777777\0", 12));
  Status too_big = write_tar_octal_field(field, 12, 8589934592ull);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().to_string(), "8589934592 does not fit a tar header field");

  // A file of 8 GiB fails at its header, before any data is read.
  ArchiveFile f;
  UniqueFd out(::open(f.path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ArchiveWriter w(std::move(out), kMtime);
  UniqueFd source(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  // The size is checked while the header is built, so /dev/zero is never read for the 8 GiB entry.
  auto entry = write_tar_entry(w, "maintenance-evidence/big", 8589934592ull, source.get());
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.error().to_string(), "8589934592 does not fit a tar header field");

  // A source shorter than its size shrank.
  test::TempDir d;
  const fs::path small = d.write("small", "abc");
  UniqueFd src(::open(small.c_str(), O_RDONLY | O_CLOEXEC));
  // The source has 3 bytes but 4 are promised, and running out early is reported as the file
  // shrinking.
  auto shrank = write_tar_entry(w, "config.toml", 4, src.get());
  ASSERT_FALSE(shrank.ok());
  EXPECT_EQ(shrank.error().to_string(), "config.toml shrank while it was archived; retry the backup");

  struct Parse {
    std::string field;
    std::string result;  // the value, or the error
  };
  // Leading blanks, a trailing blank and NULs, and a plus sign are all accepted, so "  17 " reads
  // as octal 17, which is 15. Twenty-two digits "2" then zeros is 2 × 8^21 = 2^64, one past the
  // 64-bit range.
  const std::vector<Parse> parses = {
      {std::string("0000012\0", 8), "10"},
      {std::string("  17 \0\0\0", 8), "15"},
      {std::string("+7\0\0\0\0\0\0", 8), "7"},
      {std::string(8, '\0'), "corrupt tar header (size): the field is empty"},
      {std::string("0000819\0", 8), "corrupt tar header (size): invalid octal digit in \"0000819\""},
      {std::string("2000000000000000000000", 22), "corrupt tar header (size): the number does not fit 64 bits"},
      {std::string("\xff" "0000\0\0\0", 8), "corrupt tar header (size): the field is not UTF-8"},
  };
  for (const Parse& p : parses) {
    auto v = parse_tar_octal_field(p.field, "size");
    EXPECT_EQ(v.ok() ? std::to_string(*v) : v.error().to_string(), p.result);
  }
}

TEST(BackupArchive, ReaderRefusesDamagedHeadersAndTruncation) {
  ArchiveFile f;
  ASSERT_TRUE(f.write({{"config.toml", std::string(700, 'c')}}).ok());
  // 700 data bytes take two blocks, 1024 bytes, so the padding is 324 and the whole archive is 512
  // + 1024 + 1024 = 2560.
  const std::string good = f.bytes();  // header 512, data 700, padding 324, end 1024
  ASSERT_EQ(good.size(), 2560u);

  struct Case {
    std::string what;
    std::function<std::string(std::string)> damage;
    std::string error;  // "ok" for an archive that still reads
  };
  // `refix` recomputes the checksum after the edit, so the check that fails is the one under test
  // and not the checksum. Cases without it test the checksum itself.
  const auto with_header = [](size_t at, std::string bytes, bool refix) {
    return [=](std::string a) {
      a.replace(at, bytes.size(), bytes);
      if (refix) fix_checksum(a, 0);
      return a;
    };
  };
  const std::vector<Case> cases = {
      {"checksum off by one",
       [](std::string a) {
         unsigned sum = 0;
         // The stored sum is parsed and rewritten as one more, so the header's real sum no longer
         // matches.
         std::sscanf(a.data() + 148, "%o", &sum);
         std::snprintf(a.data() + 148, 8, "%06o", sum + 1);
         a[155] = ' ';
         return a;
       },
       "a tar header checksum does not match (corrupt archive)"},
      {"a data byte flipped in the header", with_header(20, "Z", false),
       "a tar header checksum does not match (corrupt archive)"},
      {"checksum not octal", with_header(148, std::string("abc\0\0\0\0\0", 8), false),
       "corrupt tar header (checksum): invalid octal digit in \"abc\""},
      {"not ustar", with_header(257, "USTAR", true), "not a ustar archive"},
      {"GNU magic", with_header(257, std::string("ustar  \0", 8), true), "ok"},
      {"directory", with_header(156, "5", true),
       "the archive holds a non-file entry; backups contain regular files only"},
      {"symbolic link", with_header(156, "2", true),
       "the archive holds a non-file entry; backups contain regular files only"},
      {"GNU long name", with_header(156, "L", true),
       "the archive holds a non-file entry; backups contain regular files only"},
      {"pax header", with_header(156, "x", true),
       "the archive holds a non-file entry; backups contain regular files only"},
      {"NUL type flag", with_header(156, std::string(1, '\0'), true), "ok"},
      {"name not UTF-8", with_header(0, "\xc3(", true), "a tar entry name is not UTF-8"},
      {"prefix not UTF-8", with_header(345, "\xff", true), "a tar entry name is not UTF-8"},
      {"size not octal", with_header(124, "9", true), "corrupt tar header (size): invalid octal digit in \"90000001274\""},
      {"cut inside the header", [](std::string a) { return a.substr(0, 300); },
       "the archive is truncated: unexpected end of file"},
      {"cut inside the data", [](std::string a) { return a.substr(0, 512 + 699); },
       "the archive is truncated inside config.toml"},
      {"cut right after the data", [](std::string a) { return a.substr(0, 512 + 700); },
       "the archive is truncated: unexpected end of file"},
      {"cut inside the padding", [](std::string a) { return a.substr(0, 512 + 800); },
       "the archive is truncated: unexpected end of file"},
      {"no end block", [](std::string a) { return a.substr(0, 1536); },
       "the archive is truncated: unexpected end of file"},
      {"one zero block", [](std::string a) { return a.substr(0, 2048); }, "ok"},
      {"a zero block and junk after it", [](std::string a) { return a.substr(0, 2048) + "junk"; }, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.set_bytes(c.damage(good));
    auto read = read_entries(f);
    EXPECT_EQ(read.ok() ? "ok" : read.error().to_string(), c.error);
  }
}

TEST(BackupArchive, ManifestFileTextIsPrettyInDeclaredOrder) {
  Manifest m = manifest_of({{"config.toml", "x"}, {"auth/auth.sqlite3", "yy"}});
  // The inner keys are given with user_version first yet printed sorted, while the outer members
  // keep their declared order.
  m.schema_versions["tasks/tasks.sqlite3"] = {{"user_version", 3}, {"automation_meta", 2}};
  const std::string text = manifest_to_file_text(m);
  EXPECT_EQ(text,
            "{\n"
            "  \"format\": \"quillhart-backup-v1\",\n"
            "  \"quillhart_version\": \"0.8.0\",\n"
            "  \"created_at\": \"2026-01-02T03:04:05+00:00\",\n"
            "  \"include_evidence\": false,\n"
            "  \"schema_versions\": {\n"
            "    \"tasks/tasks.sqlite3\": {\n"
            "      \"automation_meta\": 2,\n"
            "      \"user_version\": 3\n"
            "    }\n"
            "  },\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"auth/auth.sqlite3\",\n"
            "      \"bytes\": 2,\n"
            "      \"sha256\": \"" + sha256_hex("yy") + "\"\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"config.toml\",\n"
            "      \"bytes\": 1,\n"
            "      \"sha256\": \"" + sha256_hex("x") + "\"\n"
            "    }\n"
            "  ],\n"
            "  \"digest\": \"" + m.digest + "\"\n"
            "}");
  // Reading the text back and printing it again must give the same bytes.
  auto back = manifest_from_file_text(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(manifest_to_file_text(*back), text);

  // The digest is the SHA-256 of the compact list.
  EXPECT_EQ(m.digest, sha256_hex("[{\"path\":\"auth/auth.sqlite3\",\"bytes\":2,\"sha256\":\"" + sha256_hex("yy") +
                                 "\"},{\"path\":\"config.toml\",\"bytes\":1,\"sha256\":\"" + sha256_hex("x") + "\"}]"));
  // An empty file list still has a digest, the SHA-256 of "[]".
  EXPECT_EQ(manifest_digest({}), sha256_hex("[]"));
  Manifest empty = manifest_of({});
  EXPECT_NE(manifest_to_file_text(empty).find("\"schema_versions\": {},\n  \"files\": [],"), std::string::npos);
}

TEST(BackupArchive, ManifestReadsStrictly) {
  const std::string good = manifest_to_file_text(manifest_of({{"config.toml", "x"}}));
  // Each bad text is the good manifest with one edit, so every rejection comes from that single
  // change.
  const auto edit = [&](std::string from, std::string to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"extra key", edit("\"format\"", "\"extra\": 1, \"format\"")},
      {"missing key", edit("  \"include_evidence\": false,\n", "")},
      {"key given twice", edit("\"format\"", "\"digest\": \"x\", \"format\"")},
      {"file entry with an extra key", edit("\"bytes\"", "\"mode\": 384, \"bytes\"")},
      {"file entry without bytes", edit("\"bytes\": 1,", "")},
      {"negative size", edit("\"bytes\": 1", "\"bytes\": -1")},
      {"text after the object", good + " x"},
      {"version not an integer", edit("\"schema_versions\": {}", "\"schema_versions\": {\"a\": {\"b\": 1.5}}")},
  };
  for (const auto& [what, text] : bad) {
    EXPECT_FALSE(manifest_from_file_text(text).ok()) << what;
  }
  // Whitespace after the closing brace is accepted, unlike any other trailing text.
  EXPECT_TRUE(manifest_from_file_text(good + " \n\t").ok());
}

TEST(BackupArchive, AllowedPathsAreExactlyWhatABackupWrites) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"config.toml", true},
      {"maintenance-claims/maintenance-claims.sqlite3", true},
      {"auth/auth.sqlite3", true},
      {"tasks/tasks.sqlite3", true},
      {"maintenance/acme--api/policy.json", true},
      {"maintenance/acme--api/intake.json", true},
      {"maintenance-evidence/job-1/log.txt", true},
      {"maintenance-evidence/job-1/deep/er/file", true},
      {"maintenance-evidence/x", true},
      {"auth/", false},
      {"auth/other.sqlite3", false},
      {"tasks/tasks.sqlite3-journal", false},
      {"tasks/tasks.sqlite3-wal", false},
      {"tasks/chat-worktrees/x/file", false},
      {"maintenance-claims/maintenance-claims.lock", false},
      {"maintenance/acme--api/notes.txt", false},
      {"maintenance/policy.json", false},
      {"maintenance/a/b/policy.json", false},
      {"maintenance-evidence/", false},
      {"maintenance-evidence", false},
      {"/config.toml", false},
      {"maintenance-evidence//x", false},
      {"maintenance-evidence/./x", false},
      {"maintenance-evidence/../config.toml", false},
      {"maintenance-evidence/a\\b", false},
      {"maintenance-evidence/a\x01", false},
      {"maintenance-evidence/a\x7f", false},
      {"maintenance-evidence/a\xc2\x85", false},
      {std::string("maintenance-evidence/a\0b", 24), false},
      {"config.toml.bak", false},
      {"config.toml/x", false},
      {"logs/quillhart.log", false},
      {"", false},
      {"maintenance-evidence/" + std::string(4096 - 21, 'x'), true},
      {"maintenance-evidence/" + std::string(4097 - 21, 'x'), false},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(is_allowed_backup_path(path), allowed) << path;
}

TEST(BackupArchive, VerifyChecksTheWholeArchiveAgainstItsManifest) {
  const std::vector<Entry> files = {{"auth/auth.sqlite3", "store"}, {"config.toml", "[x]\n"}};
  const Manifest m = manifest_of(files);
  const auto with_manifest = [&](std::vector<Entry> entries, const Manifest& man) {
    entries.push_back({"manifest.json", manifest_to_file_text(man)});
    return entries;
  };
  // Each Manifest below changes one thing in `m`, so each case reaches a different check.
  Manifest swapped = m;
  std::swap(swapped.files[0], swapped.files[1]);
  Manifest edited_sha = m;
  edited_sha.files[1].sha256 = sha256_hex("other");
  Manifest other_format = m;
  other_format.format = "quillhart-backup-v2";
  const std::vector<Entry> rewritten_files = {{"auth/auth.sqlite3", "store"}, {"config.toml", "[y]\n"}};
  // This lists a third file that the archive will not hold.
  Manifest listed_missing = manifest_of({{"auth/auth.sqlite3", "store"}, {"config.toml", "[x]\n"}, {"tasks/tasks.sqlite3", "t"}});

  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"as written", backup_entries(files), "ok"},
      {"no files at all", backup_entries({}), "ok"},
      {"manifest first", [&] {
         auto e = backup_entries(files);
         // Moving the manifest from last to first shows that its place in the archive does not
         // matter.
         std::rotate(e.begin(), e.end() - 1, e.end());
         return e;
       }(), "ok"},
      {"consistent rewrite", backup_entries(rewritten_files), "ok"},
      {"no manifest", files, "the archive has no manifest.json; it is not a Quillhart backup"},
      {"other format", with_manifest(files, other_format), "unsupported backup format quillhart-backup-v2"},
      {"swapped files", with_manifest(files, swapped),
       "the manifest lists files out of order or twice (tampered or corrupt)"},
      {"sha256 edited alone", with_manifest(files, edited_sha),
       "the manifest digest does not match its file list (tampered or corrupt)"},
      {"data changed", with_manifest({{"auth/auth.sqlite3", "store"}, {"config.toml", "[y]\n"}}, m),
       "config.toml does not match its recorded SHA-256 (tampered or corrupt)"},
      {"listed but missing", with_manifest(files, listed_missing),
       "tasks/tasks.sqlite3 is listed but missing from the archive"},
      {"unlisted entry", with_manifest({files[0], files[1], {"maintenance-evidence/j/x", "1"}}, m),
       "the archive holds files the manifest does not list"},
      {"a name twice", with_manifest({files[0], files[1], files[1]}, m), "config.toml appears twice in the archive"},
      {"a second manifest", [&] {
         auto e = backup_entries(files);
         // A second manifest.json is refused as an unexpected path, not as a repeated name.
         e.push_back(e.back());
         return e;
       }(), "the archive holds an unexpected path: manifest.json"},
      {"unexpected path", with_manifest({{"tasks/tasks.sqlite3-journal", "j"}}, m),
       "the archive holds an unexpected path: tasks/tasks.sqlite3-journal"},
      {"manifest not JSON", {{"manifest.json", "{"}}, "the manifest is not valid backup JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveFile f;
    ASSERT_TRUE(f.write(c.entries).ok());
    const std::string got = verify_error(f);
    // The parse error's own detail follows the colon, so only the prefix is compared.
    if (c.result == "the manifest is not valid backup JSON") {
      EXPECT_EQ(got.rfind(c.result + ": ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.result);
    }
  }
  // This archive is never written, so verify fails when it opens the file.
  ArchiveFile none;
  EXPECT_EQ(verify_error(none).rfind("could not open " + none.path().string() + ": ", 0), 0u);
}

TEST(BackupArchive, TheManifestIsReadUpTo16MiB) {
  const std::string text = manifest_to_file_text(manifest_of({}));
  for (uint64_t extra : {0, 1}) {
    ArchiveFile f;
    // Spaces pad the manifest to exactly kManifestMaxBytes, then to one byte over. Trailing
    // whitespace is accepted, so only the size decides the outcome.
    std::string padded = text + std::string(kManifestMaxBytes - text.size() + extra, ' ');
    ASSERT_TRUE(f.write({{"manifest.json", padded}}).ok());
    EXPECT_EQ(verify_error(f), extra == 0 ? "ok" : "the manifest is too large");
  }
}

// Unlike the file text, the JSON value prints members sorted by key at every level.
TEST(BackupJson, ManifestMembersPrintSorted) {
  Manifest m;
  m.format = "qh-backup-1";
  m.quillhart_version = "0.8.0";
  m.created_at = "2026-01-01T00:00:00Z";
  m.schema_versions["jobs"]["user_version"] = 3;
  m.files = {{"config.toml", 12, "ab"}};
  m.digest = "ff";
  EXPECT_EQ(test::compact_json(backup_manifest_to_json(m)),
            R"({"created_at":"2026-01-01T00:00:00Z","digest":"ff",)"
            R"("files":[{"bytes":12,"path":"config.toml","sha256":"ab"}],"format":"qh-backup-1",)"
            R"("include_evidence":false,"quillhart_version":"0.8.0","schema_versions":{"jobs":{"user_version":3}}})");
}

}  // namespace
}  // namespace qh
