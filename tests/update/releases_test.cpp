#include "update/releases.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "process_group/bounded.h"
#include "support/control_bytes.h"
#include "support/failing_tool.h"
#include "support/release_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

TEST(UnpackRelease, OnlyAPlainQuillhartEntryIsTaken) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> entries;
    std::string error;  // "" when it unpacks; "{}" stands for the archive
  };
  const Case cases[] = {
      {"the program", {{"quillhart", "#!/bin/sh\n"}, {"README", "x"}}, ""},
      {"a link", {{"quillhart", "->/bin/sh"}}, "the quillhart entry in {} is not a plain file"},
      // tar's two lines stay two lines.
      {"no program", {{"README", "x"}}, "{} has no quillhart binary: tar: quillhart: Not found in archive\ntar: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path archive = tmp.write("work/a.tar.gz", test::make_tar_gz(tmp.path(), c.entries));
    auto exe = unpack_release(archive, tmp / "work");
    if (c.error.empty()) {
      ASSERT_TRUE(exe.ok()) << exe.error().to_string();
      EXPECT_EQ(*exe, tmp / "work/x/quillhart");
      EXPECT_EQ(test::file_mode(*exe), 0755u);
      EXPECT_FALSE(fs::exists(tmp / "work/x/README"));
      continue;
    }
    ASSERT_FALSE(exe.ok());
    std::string want = c.error;
    want.replace(want.find("{}"), 2, archive.string());
    EXPECT_EQ(exe.error().to_string().rfind(want, 0), 0u) << exe.error().to_string();
  }
}

TEST(UnpackRelease, AnArchiveThatIsNoArchiveFailsTar) {
  test::TempDir tmp;
  const fs::path archive = tmp.write("a.tar.gz", "not gzip");
  auto exe = unpack_release(archive, tmp / "work");
  ASSERT_FALSE(exe.ok());
  EXPECT_EQ(exe.error().to_string().rfind(archive.string() + " has no quillhart binary: ", 0), 0u);
}

// What tar says keeps its lines and shows every control character as text.
TEST(UnpackRelease, TarsMessageShowsItsControlCharactersEscaped) {
  test::TempDir tmp;
  const fs::path archive = tmp.write("work/a.tar.gz", test::make_tar_gz(tmp.path(), {{"quillhart", "#!/bin/sh\n"}}));
  test::FailingCalls tar;
  tar.program = "tar";
  tar.stderr_text = test::kHostileChildText;
  tar.status = 2;
  test::install_failing_tool(tmp / "failing", tar);
  test::ScopedEnv path("PATH", (tmp / "failing").string() + ":/usr/bin:/bin");
  auto exe = unpack_release(archive, tmp / "work");
  ASSERT_FALSE(exe.ok());
  EXPECT_EQ(exe.error().to_string(), archive.string() + " has no quillhart binary: " + test::kHostileChildTextShown);
}

// An archive well within the download limit can hold an entry of any size:
// tar stops at the unpack limit and the release is refused.
TEST(UnpackRelease, AnEntryPastTheUnpackLimitFailsTar) {
  test::TempDir tmp;
  fs::create_directories(tmp / "top");
  auto made = run_bounded_command(
      {"/bin/sh", "-c", "cd \"$1\" && truncate -s 300M top/quillhart && tar -czf big.tar.gz -C top quillhart", "sh",
       tmp.path().string()},
      120);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  ASSERT_EQ(made->exit_code(), 0) << made->err_text();
  // Compressed it is a few hundred KiB.
  ASSERT_LT(fs::file_size(tmp / "big.tar.gz"), kReleaseArchiveMaxBytes);
  auto exe = unpack_release(tmp / "big.tar.gz", tmp / "work");
  ASSERT_FALSE(exe.ok());
  EXPECT_EQ(exe.error().to_string().rfind((tmp / "big.tar.gz").string() + " has no quillhart binary: tar: ", 0), 0u)
      << exe.error().to_string();
  EXPECT_LE(fs::file_size(tmp / "work/x/quillhart"), kUnpackedFileMaxBytes);
}

TEST(ProbeBinaryVersion, ItsTrimmedOutputOrNothing) {
  test::TempDir tmp;
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = tmp.write(name, "#!/bin/sh\n" + body);
    fs::permissions(p, static_cast<fs::perms>(0755));
    return p;
  };
  EXPECT_EQ(probe_binary_version(script("ok", "echo \"  quillhart $1 \"; exit 3\n")), "quillhart --version");
  EXPECT_EQ(probe_binary_version(tmp / "absent"), "");
  // A program that never answers is given up on at the limit, and the
  // children it started go with it.
  EXPECT_EQ(probe_binary_version(script("hangs", "echo partial\nsleep 600 & wait\n"), 1), "");
}

TEST(Sha256FileHex, DigestOfTheWholeFile) {
  test::TempDir tmp;
  EXPECT_EQ(*sha256_file_hex(tmp.write("f", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = sha256_file_hex(tmp / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "cannot read " + (tmp / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace qh
