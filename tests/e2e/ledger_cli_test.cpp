// `quillhart ledger ls` and `quillhart ledger export` through the real binary.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/agent_sessions.h"
#include "support/export_targets.h"
#include "support/other_user.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

// One receipt line; `target` and `source` are JSON string contents, so they
// may hold escapes such as \u202e.
std::string receipt(const std::string& id, int ts, const std::string& target, const std::string& source = "claude") {
  return R"({"id":")" + id + R"(","ts":)" + std::to_string(ts) +
         R"(,"kind":"handoff","status":{"state":"prepared"},"source_agent":")" + source +
         R"(","source_session":"s",)"
         R"("target_agent":")" + target + R"(","workspace":"/w","git_branch":null,"git_head":null,)"
         R"("handoff_path":"/w/.quillhart/handoff.md","prompt_sha256":")" + std::string(64, 'a') +
         R"(","fidelity":"full","limitations":[],"redactions":{"jwt":1,"url":2},"note_present":false,)"
         R"("chain_id":null,"auto":false})";
}

TEST(LedgerCli, EmptyWorkspaceListsNothingAndCreatesThePrivateLock) {
  Sandbox sb;
  auto r = sb.run({"ledger", "ls"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(file_mode(sb.work() / ".quillhart"), 0700u);
  EXPECT_TRUE(std::filesystem::exists(sb.work() / ".quillhart" / "ledger.lock"));
}

TEST(LedgerCli, ListsNewestFirstAndSurvivesACutLastLine) {
  Sandbox sb;
  // The second receipt was cut off by a crash mid-append; the third was
  // written after it and must not be lost.
  sb.dir().write("work/.quillhart/ledger.jsonl",
                 receipt("a", 60, "codex") + "\n" + receipt("b", 120, "pi").substr(0, 50) + "\n" +
                     receipt("c", 180, "kimi") + "\n");
  auto r = sb.run({"ledger", "ls", "--limit", "5"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "1970-01-01 00:03  claude \u2192 kimi  prepared    fidelity=full redactions=3 sha256=aaaaaaaaaaaa\n"
            "1970-01-01 00:01  claude \u2192 codex  prepared    fidelity=full redactions=3 sha256=aaaaaaaaaaaa\n");
}

// A receipt followed by a NUL byte is not a receipt, whatever follows the NUL.
TEST(LedgerCli, ALineHoldingANulByteIsPassedOver) {
  const std::string nul(1, '\0');
  const std::string planted[] = {
      receipt("b", 120, "pi") + nul + "junk",
      receipt("b", 120, "pi") + nul,
      receipt("b", 120, "pi") + " " + nul + "{}",
      nul + receipt("b", 120, "pi"),
  };
  for (const std::string& line : planted) {
    Sandbox sb;
    sb.dir().write("work/.quillhart/ledger.jsonl", receipt("a", 60, "codex") + "\n" + line + "\n");
    auto r = sb.run({"ledger", "ls"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "1970-01-01 00:01  claude \u2192 codex  prepared    fidelity=full redactions=3 sha256=aaaaaaaaaaaa\n")
        << "planted line of " << line.size() << " bytes";
  }
}

TEST(LedgerCli, ExportWritesAPrivateCopyAndRefusesTheLiveLedger) {
  Sandbox sb;
  const std::string ledger = receipt("a", 60, "codex") + "\n" + receipt("b", 120, "pi") + "\n";
  sb.dir().write("work/.quillhart/ledger.jsonl", ledger);

  auto r = sb.run({"ledger", "export", "out.jsonl"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Exported 2 receipts to out.jsonl\n");
  EXPECT_EQ(file_mode(sb.work() / "out.jsonl"), 0600u);
  const std::string exported = read_all(sb.work() / "out.jsonl");
  EXPECT_LT(exported.find("\"id\":\"b\""), exported.find("\"id\":\"a\""));  // newest first

  // However the path reaches the live ledger, it is refused and left whole.
  std::filesystem::create_directories(sb.work() / "sub");
  for (const std::string& path : std::vector<std::string>{".quillhart/ledger.jsonl", "sub/../.quillhart/ledger.jsonl",
                                 (sb.work() / ".quillhart" / "ledger.jsonl").string()}) {
    auto refused = sb.run({"ledger", "export", path});
    EXPECT_EQ(refused.exit_code, 1) << path;
    EXPECT_NE(refused.err.find("cannot export the ledger onto itself"), std::string::npos) << refused.err;
    EXPECT_EQ(read_all(sb.work() / ".quillhart" / "ledger.jsonl"), ledger) << path;
  }
}

// An export never overwrites a file the program keeps: a workspace's live
// ledger or its lock, whichever workspace and however the path reaches it,
// or any file of the data home. Each refusal changes nothing: the ledgers
// keep their receipts and the authentication store its key.
TEST(LedgerCli, ExportRefusesEveryFileTheProgramKeeps) {
  namespace fs = std::filesystem;
  Sandbox sb;
  const std::string project_ledger = receipt("a", 60, "codex") + "\n" + receipt("b", 120, "pi") + "\n";
  const std::string other_ledger = receipt("c", 180, "kimi") + "\n";
  sb.dir().write("work/.quillhart/ledger.jsonl", project_ledger);
  sb.dir().write("work/.quillhart/ledger.lock", "");
  sb.dir().write("other/.quillhart/ledger.jsonl", other_ledger);
  fs::create_directories(sb.work() / "sub");
  fs::create_directories(sb.dir() / "elsewhere");
  fs::create_directory_symlink(sb.dir() / "other" / ".quillhart", sb.dir() / "elsewhere" / "state-link");
  ASSERT_EQ(sb.run({"admin", "tenant", "create", "acme"}).exit_code, 0);
  auto key = sb.run({"admin", "key", "create", "--tenant", "acme", "--scope", "jobs:read"});
  ASSERT_EQ(key.exit_code, 0) << key.err;
  const std::string key_id = key.out.substr(19, 12);
  const fs::path auth = sb.data_home() / "auth" / "auth.sqlite3";
  fs::create_symlink(auth, sb.dir() / "elsewhere" / "auth-link.jsonl");
  sb.dir().write("qh-home/config.toml", "[defaults]\n");
  const std::string auth_before = read_all(auth);
  const std::string in_data_home = "one of quillhart's own files in its data home " + sb.data_home().string();
  // Another workspace's own files besides its ledger, each as it was left.
  RunOptions add_profile;
  add_profile.args = {"profile", "add", "work", "--agent", "codex", "--arg=--yes"};
  add_profile.cwd = sb.dir() / "other";
  ASSERT_EQ(sb.run(add_profile).exit_code, 0);
  const fs::path other_state = sb.dir() / "other" / ".quillhart";
  const std::vector<std::string> other_files = {"policy.toml", "profiles.json", "steering.json",       "cost.jsonl",
                                                "config.toml", "handoff.md",    "checkpoints/first.md"};
  for (const std::string& name : other_files) {
    if (name != "profiles.json") sb.dir().write("other/.quillhart/" + name, "kept: " + name + "\n");
  }
  std::vector<std::string> other_before;
  for (const std::string& name : other_files) other_before.push_back(read_all(other_state / name));
  const std::string in_workspace = "one of quillhart's own files in a workspace's .quillhart folder";

  struct KeptFileCase {
    const char* what;
    fs::path cwd;
    std::string path;
    std::string refusal;  // what follows "cannot export the ledger onto <path>: it is "
  };
  const std::vector<KeptFileCase> cases = {
      {"the project's ledger from a subdirectory", sb.work() / "sub", "../.quillhart/ledger.jsonl",
       "a workspace's live ledger"},
      {"the project's ledger lock from a subdirectory", sb.work() / "sub", "../.quillhart/ledger.lock",
       "a workspace's ledger lock"},
      {"another workspace's ledger by its absolute path", sb.dir() / "elsewhere",
       (sb.dir() / "other" / ".quillhart" / "ledger.jsonl").string(), "a workspace's live ledger"},
      {"another workspace's ledger through a linked folder", sb.dir() / "elsewhere", "state-link/ledger.jsonl",
       "a workspace's live ledger"},
      {"the authentication store", sb.work(), auth.string(), in_data_home},
      {"the authentication store's journal, not there yet", sb.work(), auth.string() + "-wal", in_data_home},
      {"the user's settings through \"..\"", sb.work() / "sub", "../../qh-home/config.toml", in_data_home},
      {"a link to the authentication store", sb.dir() / "elsewhere", "auth-link.jsonl", in_data_home},
      {"another workspace's policy", sb.work(), "../other/.quillhart/policy.toml", in_workspace},
      {"another workspace's launch profiles by their absolute path", sb.work(),
       (other_state / "profiles.json").string(), in_workspace},
      {"another workspace's steering queue through a linked folder", sb.dir() / "elsewhere", "state-link/steering.json",
       in_workspace},
      {"another workspace's spend record", sb.work(), "../other/.quillhart/cost.jsonl", in_workspace},
      {"another workspace's settings", sb.work() / "sub", "../../other/.quillhart/config.toml", in_workspace},
      {"another workspace's hand-over", sb.work(), "../other/.quillhart/handoff.md", in_workspace},
      {"a checkpoint below another workspace's folder", sb.work(), "../other/.quillhart/checkpoints/first.md",
       in_workspace},
      {"another workspace's memory, not there yet", sb.work(), "../other/.quillhart/memory.md", in_workspace},
      {"this workspace's launch profiles, not there yet", sb.work() / "sub", "../.quillhart/profiles.json",
       in_workspace},
  };
  for (const KeptFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o;
    o.args = {"ledger", "export", c.path};
    o.cwd = c.cwd;
    const RunResult r = sb.run(o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillhart: cannot export the ledger onto " + c.path + ": it is " + c.refusal + "\n");
  }
  EXPECT_EQ(read_all(sb.work() / ".quillhart" / "ledger.jsonl"), project_ledger);
  EXPECT_EQ(read_all(sb.dir() / "other" / ".quillhart" / "ledger.jsonl"), other_ledger);
  EXPECT_EQ(read_all(auth), auth_before);
  EXPECT_FALSE(fs::exists(auth.string() + "-wal"));
  EXPECT_EQ(read_all(sb.data_home() / "config.toml"), "[defaults]\n");
  auto list = sb.run({"admin", "key", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find(key_id), std::string::npos) << list.out;
  auto receipts = sb.run({"ledger", "ls"});
  EXPECT_EQ(split_lines(receipts.out).size(), 2u) << receipts.out;
  for (size_t i = 0; i < other_files.size(); ++i) {
    EXPECT_EQ(read_all(other_state / other_files[i]), other_before[i]) << other_files[i];
  }
  EXPECT_FALSE(fs::exists(other_state / "memory.md"));
  EXPECT_FALSE(fs::exists(sb.work() / ".quillhart" / "profiles.json"));
  RunOptions profiles;
  profiles.args = {"profile", "ls"};
  profiles.cwd = sb.dir() / "other";
  const RunResult listed = sb.run(profiles);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "work             codex     -                        args=[--yes] env=[]\n");

  // Any other file, and an archived export beside the ledger, is written as
  // before.
  sb.dir().write("work/.quillhart/ledger-export-1.jsonl", "an older export\n");
  for (const std::string& path : {std::string(".quillhart/ledger-export-1.jsonl"),
                                  (sb.dir() / "other" / "notes.jsonl").string()}) {
    auto r = sb.run({"ledger", "export", path});
    EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
    EXPECT_EQ(r.out, "Exported 2 receipts to " + path + "\n");
  }
  EXPECT_EQ(split_lines(read_all(sb.work() / ".quillhart" / "ledger-export-1.jsonl")).size(), 2u);
}

// An export onto the data home's own path, there or not yet, would leave
// no room for it: it is refused and nothing is created.
TEST(LedgerCli, ExportRefusesTheDataHomesOwnPath) {
  expect_data_home_path_refused({"ledger", "export"}, [](const std::string& target, const std::string& data_home) {
    return "quillhart: cannot export the ledger onto " + target + ": it is quillhart's data home " + data_home + "\n";
  });
}

TEST(LedgerCli, ExportToASymbolicLinkChangesNothing) {
  Sandbox sb;
  sb.dir().write("work/.quillhart/ledger.jsonl", receipt("a", 60, "codex") + "\n");
  sb.dir().write("target.txt", "keep me\n");
  std::filesystem::create_symlink(sb.dir() / "target.txt", sb.work() / "link.jsonl");
  auto r = sb.run({"ledger", "export", "link.jsonl"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("quillhart: could not create export link.jsonl: ", 0), 0u) << r.err;
  EXPECT_EQ(read_all(sb.dir() / "target.txt"), "keep me\n");
}

// A ledger file that a write refuses is left exactly as it was: a second
// name of another file (a hard link) where an export goes or where the live
// ledger stands, and the live ledger as the target of an export. Neither the
// file's mode nor its length nor its content changes.
TEST(LedgerCli, ARefusedFileIsLeftExactlyAsItWas) {
  namespace fs = std::filesystem;
  const std::string text = "someone else's notes\n";
  struct RefusedFileCase {
    const char* what;
    std::vector<std::string> args;
    // Plants the file in the sandbox; the path of the file that must not
    // change.
    std::function<fs::path(const Sandbox&)> plant;
    unsigned mode;
    std::string err;  // a whole line of standard error
  };
  const auto other_file = [&](const Sandbox& sb) { return sb.dir().write("other.txt", text); };
  const std::vector<RefusedFileCase> cases = {
      {"an export onto a second name of another file", {"ledger", "export", "hard.jsonl"},
       [&](const Sandbox& sb) {
         sb.dir().write("work/.quillhart/ledger.jsonl", receipt("a", 60, "codex") + "\n");
         const fs::path other = other_file(sb);
         fs::create_hard_link(other, sb.work() / "hard.jsonl");
         return other;
       },
       0644, "quillhart: could not create export hard.jsonl: Ledger file must be regular and not hard-linked\n"},
      {"a receipt appended to a live ledger that is a second name of another file", {"continue"},
       [&](const Sandbox& sb) {
         const fs::path other = other_file(sb);
         fs::create_directories(sb.work() / ".quillhart");
         fs::create_hard_link(other, sb.work() / ".quillhart" / "ledger.jsonl");
         return other;
       },
       0644, "quillhart: could not record continuation in ledger: Ledger file must be regular and not hard-linked\n"},
      {"an export onto the live ledger", {"ledger", "export", ".quillhart/ledger.jsonl"},
       [&](const Sandbox& sb) {
         return sb.dir().write("work/.quillhart/ledger.jsonl", receipt("a", 60, "codex") + "\n");
       },
       0640,
       "quillhart: cannot export the ledger onto itself: .quillhart/ledger.jsonl is the workspace's live ledger\n"},
  };
  for (const RefusedFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A claude session to continue from, and codex to continue with.
    Sandbox sb;
    sb.git_init(sb.work());
    sb.env["CLAUDE_CONFIG_DIR"] = (sb.dir() / "claude").string();
    sb.env["CODEX_HOME"] = (sb.dir() / "codex").string();
    install_standin_program(sb, "claude", {{"STANDIN_MODE", "interactive"}});
    install_standin_program(sb, "codex", {{"STANDIN_MODE", "interactive"}});
    write_claude_session(sb, "11111111-2222-4333-8444-555555555555", SessionTokens{"claude-sonnet-4-5", 1, 1, 0});

    const fs::path kept = c.plant(sb);
    fs::permissions(kept, static_cast<fs::perms>(c.mode), fs::perm_options::replace);
    const std::string before = read_all(kept);
    const RunResult r = sb.run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(("\n" + r.err).find("\n" + c.err), std::string::npos) << r.err;
    EXPECT_EQ(file_mode(kept), c.mode);
    EXPECT_EQ(fs::file_size(kept), before.size());
    EXPECT_EQ(read_all(kept), before);
  }
}

// An export is written to a new file and renamed into place, so no file is
// ever written through the export's name: not while another workspace's
// live ledger keeps being given a second name there and having it taken
// away (as a snapshot tool making hard links would). Each export is written
// or refused; the ledger is left as it was.
TEST(LedgerCli, ExportsBesideALinkerNeverWriteThroughASecondName) {
  Sandbox sb;
  sb.dir().write("work/.quillhart/ledger.jsonl", receipt("a", 60, "codex") + "\n");
  const std::filesystem::path victim = sb.dir().write("other/.quillhart/ledger.jsonl", receipt("v", 90, "pi") + "\n");
  std::filesystem::permissions(victim, static_cast<std::filesystem::perms>(0640),
                               std::filesystem::perm_options::replace);
  expect_victim_untouched_by_racing_exports(
      [&] {
        return sb.run({"ledger", "export", "race.jsonl"});
      },
      50, sb.work() / "race.jsonl", victim,
      "quillhart: could not create export race.jsonl: Ledger file must be "
      "regular and not hard-linked\n");
  // Nothing of the exports is left but what stands at the name.
  for (const auto& entry : std::filesystem::directory_iterator(sb.work())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// Receipt fields come from a file that arrives with the workspace: what they
// hold is shown, escaped by the one control-character rule, never sent to
// the terminal.
TEST(LedgerCli, ControlCharactersAndBidiOverridesInReceiptsAreShownEscaped) {
  struct LedgerCliCase {
    std::string source, target;  // as written in the JSON line
    std::string shown;           // "<source> → <target>" as listed
  };
  const std::vector<LedgerCliCase> cases = {
      {"claude", "pi\u202e", "claude \u2192 pi\\u{202e}"},  // the override itself in the file
      {"claude", R"(pi\u202ecodex)", "claude \u2192 pi\\u{202e}codex"},
      {R"(\u001b]0;pwned\u0007)", "codex", "\\u{1b}]0;pwned\\u{7} \u2192 codex"},
      {"claude", R"(\u2066kimi\u2069\u009b)", "claude \u2192 \\u{2066}kimi\\u{2069}\\u{9b}"},
  };
  for (const LedgerCliCase& c : cases) {
    Sandbox sb;
    sb.dir().write("work/.quillhart/ledger.jsonl", receipt("a", 60, c.target, c.source) + "\n");
    auto r = sb.run({"ledger", "ls"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "1970-01-01 00:01  " + c.shown +
                         "  prepared    fidelity=full redactions=3 sha256=aaaaaaaaaaaa\n");
  }
}

// Appends text and then `n` copies of `fill` to a file, a chunk at a time,
// so that the test itself never holds a long line.
void append_to(const std::filesystem::path& p, const std::string& text, char fill = 0, size_t n = 0) {
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f << text;
  const std::string chunk(size_t{1} << 20, fill);
  for (size_t left = n; left > 0;) {
    const size_t k = std::min(left, chunk.size());
    f.write(chunk.data(), static_cast<std::streamsize>(k));
    left -= k;
  }
}

// A receipt is a few hundred bytes. A line over 1 MiB is passed over like
// any unreadable line (even one that would read as a receipt), and reading
// it costs no more memory than reading a short one.
TEST(LedgerCli, OverlongLinesArePassedOverInBoundedMemory) {
  Sandbox sb;
  const auto ledger = sb.work() / ".quillhart" / "ledger.jsonl";
  std::filesystem::create_directories(ledger.parent_path());
  append_to(ledger, receipt("a", 60, "codex") + "\n");
  auto small = sb.run({"ledger", "ls"});
  ASSERT_EQ(small.exit_code, 0) << small.err;

  // A receipt padded by an unknown key to 48 MiB.
  append_to(ledger, R"({"note":")", 'x', size_t{48} << 20);
  append_to(ledger, "\"," + receipt("big", 240, "codex").substr(1) + "\n");
  // One of exactly 1 MiB still reads.
  const std::string near = receipt("near", 200, "kimi");
  append_to(ledger, R"({"pad":")", 'y', (size_t{1} << 20) - 9 - near.size());
  append_to(ledger, "\"," + near.substr(1) + "\n");
  // A last line without a line end.
  append_to(ledger, receipt("b", 180, "pi") + "\n", 'z', size_t{3} << 20);

  auto r = sb.run({"ledger", "ls"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "1970-01-01 00:03  claude \u2192 kimi  prepared    fidelity=full redactions=3 sha256=aaaaaaaaaaaa\n"
            "1970-01-01 00:03  claude \u2192 pi  prepared    fidelity=full redactions=3 sha256=aaaaaaaaaaaa\n"
            "1970-01-01 00:01  claude \u2192 codex  prepared    fidelity=full redactions=3 sha256=aaaaaaaaaaaa\n");
  // Holding the long line would take at least its 48 MiB more than the
  // one-receipt ledger did.
  EXPECT_LT(r.max_rss_kib - small.max_rss_kib, 16 * 1024)
      << "peak KiB: " << r.max_rss_kib << " against " << small.max_rss_kib;

  auto exported = sb.run({"ledger", "export", "out.jsonl"});
  EXPECT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(exported.out, "Exported 3 receipts to out.jsonl\n");
}

// The export's directory is opened, following links, before anything is
// written; only the export file itself is never followed.
TEST(LedgerCli, ExportThroughALinkedDirectoryWritesTheFileAndSucceeds) {
  Sandbox sb;
  const std::string line = receipt("a", 60, "codex") + "\n";
  sb.dir().write("work/.quillhart/ledger.jsonl", line);
  std::filesystem::create_directories(sb.dir() / "real");
  std::filesystem::create_directory_symlink(sb.dir() / "real", sb.work() / "linkdir");
  std::filesystem::create_directory_symlink(sb.work() / "linkdir", sb.work() / "link-to-link");

  for (const std::string& path : {std::string("linkdir/x.jsonl"), std::string("link-to-link/y.jsonl"),
                                  (sb.work() / "linkdir" / "z.jsonl").string()}) {
    auto r = sb.run({"ledger", "export", path});
    EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
    EXPECT_EQ(r.out, "Exported 1 receipts to " + path + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_all(sb.work() / path), line) << path;
    EXPECT_EQ(file_mode(sb.work() / path), 0600u) << path;
  }
  EXPECT_TRUE(std::filesystem::exists(sb.dir() / "real" / "x.jsonl"));
}

// A directory that cannot be opened fails the export before any byte is
// written anywhere.
TEST(LedgerCli, ExportIntoAnUnusableDirectoryFailsBeforeWriting) {
  Sandbox sb;
  sb.dir().write("work/.quillhart/ledger.jsonl", receipt("a", 60, "codex") + "\n");
  sb.dir().write("work/plain.txt", "keep me\n");
  std::filesystem::create_directory_symlink(sb.dir() / "gone", sb.work() / "dangling");
  for (const std::string& path : {std::string("plain.txt/x.jsonl"), std::string("dangling/x.jsonl"),
                                  std::string("missing/x.jsonl")}) {
    auto r = sb.run({"ledger", "export", path});
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("quillhart: could not create export " + path + ": ", 0), 0u) << r.err;
  }
  EXPECT_EQ(read_all(sb.work() / "plain.txt"), "keep me\n");
  EXPECT_FALSE(std::filesystem::exists(sb.dir() / "gone"));
  EXPECT_FALSE(std::filesystem::exists(sb.work() / "missing"));
}

// What stands at the name is refused in the words the system or the
// ledger's own check has for it, and left as it was; a folder, named with or
// without a trailing slash, gets no export inside it.
TEST(LedgerCli, ExportRefusesWhatStandsAtTheNameInItsOwnWords) {
  Sandbox sb;
  sb.dir().write("work/.quillhart/ledger.jsonl", receipt("a", 60, "codex") + "\n");
  expect_targets_refused(
      sb.work(),
      [&](const std::string& typed) {
        return sb.run({"ledger", "export", typed});
      },
      [](TargetRefusal kind, const std::string& typed) {
        const std::string creating = "quillhart: could not create export " + typed + ": ";
        switch (kind) {
          case TargetRefusal::kLink: return creating + "Too many levels of symbolic links\n";
          case TargetRefusal::kFolder: return creating + "Is a directory\n";
          case TargetRefusal::kSecondName:
          case TargetRefusal::kFifo: break;
        }
        return creating + "Ledger file must be regular and not hard-linked\n";
      });
}

// A workspace's `.quillhart` may be a link to a folder kept elsewhere: the
// program reads its policy and settings there, so no export replaces or
// makes anything in it, however the path reaches it. An archived export
// there may be replaced, as beside any ledger.
TEST(LedgerCli, ExportRefusesAWorkspaceFolderReachedThroughALink) {
  namespace fs = std::filesystem;
  Sandbox sb;
  const std::string ledger = receipt("a", 60, "codex") + "\n";
  sb.dir().write("work/.quillhart/ledger.jsonl", ledger);
  const LinkedWorkspace linked(sb.dir().path());
  linked.expect_targets_refused(
      sb.work(),
      [&](const std::string& typed) {
        return sb.run({"ledger", "export", typed});
      },
      [](const std::string& typed, const std::string& kept) {
        return "quillhart: cannot export the ledger onto " + typed + ": it is " + kept + "\n";
      });
  linked.expect_unchanged();
  RunOptions policy;
  policy.args = {"policy", "show"};
  policy.cwd = linked.workspace();
  const RunResult shown = sb.run(policy);
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out, "mode: suggest\norder: claude,codex\nskip_busy: true\nglobal policy: " +
                           (sb.data_home() / "policy.toml").string() +
                           "\nproject policy: " + (linked.workspace() / ".quillhart" / "policy.toml").string() + "\n");

  const std::string archive = linked.archive(sb.work());
  const RunResult archived = sb.run({"ledger", "export", archive});
  EXPECT_EQ(archived.exit_code, 0) << archived.err;
  EXPECT_EQ(archived.out, "Exported 1 receipts to " + archive + "\n");
  EXPECT_EQ(read_all(sb.work() / archive), ledger);
  linked.expect_unchanged(/*archive_may_change=*/true);
}

// A file its user may not write is not replaced, although the folder would
// let the export rename over it: a read-only mode says "do not overwrite
// this". The user is an ordinary one, since root may write any file.
TEST(LedgerCli, ExportRefusesAFileItsUserMayNotWrite) {
  namespace fs = std::filesystem;
  OtherUser other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  const fs::path ws = other.root() / "ws";
  const fs::path data = other.root() / "data";
  fs::create_directories(ws / ".quillhart");
  fs::create_directories(data);
  std::ofstream(ws / ".quillhart" / "ledger.jsonl") << receipt("a", 60, "codex") << "\n";
  OtherUser::give(ws);
  OtherUser::give(data);
  expect_unwritable_targets_refused(
      ws,
      [&](const std::string& typed) {
        return other.run({"ledger", "export", typed}, data, ws);
      },
      [](const std::string& typed) { return "quillhart: could not create export " + typed + ": Permission denied\n"; });
}

// A link below a workspace's `.quillhart` or below the data home (a
// checkpoint folder, the task store on another disk) leads to folders that
// are theirs too, as the name `.quillhart` is a workspace's folder whether
// or not one stands there: each export is refused before anything is made
// in those folders, and nothing in them changes.
// The whole refusal of `ledger export` at `typed`, a file KeptBehindLinks
// keeps, with the data home at `data_home`.
std::string ledger_refusal_of_kept(const std::filesystem::path& data_home, const std::string& typed,
                                      KeptBehindLinks::Kind kind) {
  const std::string what = KeptBehindLinks::described(kind, data_home);
  return "quillhart: cannot export the ledger onto " + typed + ": it is " + what + "\n";
}

TEST(LedgerCli, ExportRefusesFoldersReachedThroughLinksBelowAWorkspaceOrTheDataHome) {
  Sandbox sb;
  sb.dir().write("work/.quillhart/ledger.jsonl", receipt("a", 60, "codex") + "\n");
  const KeptBehindLinks kept(sb.dir().path(), sb.data_home());
  kept.expect_targets_refused(
      sb.work(),
      [&](const std::string& typed) {
        return sb.run({"ledger", "export", typed});
      },
      [&](const std::string& typed, KeptBehindLinks::Kind kind) {
        return ledger_refusal_of_kept(sb.data_home(), typed, kind);
      });
  // The folder with no workspace yet takes one as usual.
  RunOptions ls;
  ls.args = {"ledger", "ls"};
  ls.cwd = sb.dir() / "fresh";
  const RunResult listed = sb.run(ls);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(std::filesystem::is_directory(sb.dir() / "fresh" / ".quillhart"));
}

// Run inside a workspace's own folder or the data home, an export judges
// the folder it starts in as it judges a path that goes in there: what the
// folder's links lead to is kept too, whether $PWD is missing or names
// another folder.
TEST(LedgerCli, ExportFromInsideAKeptFolderJudgesTheFolderItStartsIn) {
  Sandbox sb;
  const KeptBehindLinks kept(sb.dir().path(), sb.data_home());
  kept.expect_targets_refused_from_inside(
      [&](const std::filesystem::path& cwd, const std::optional<std::string>& pwd, const std::string& typed) {
        RunOptions o;
        o.args = {"ledger", "export", typed};
        o.cwd = cwd;
        if (pwd) o.env["PWD"] = *pwd;
        return sb.run(o);
      },
      [&](const std::string& typed, KeptBehindLinks::Kind kind) {
        return ledger_refusal_of_kept(sb.data_home(), typed, kind);
      });
}

// A shell that entered a workspace's `.quillhart` through its link names
// the link in $PWD: an export from there is judged by that path too.
TEST(LedgerCli, ExportFromAWorkingDirectoryEnteredThroughALinkedQuillhartIsRefused) {
  Sandbox sb;
  expect_linked_working_directory_judged(
      sb.dir().path(),
      [&](const std::filesystem::path& cwd, const std::string& pwd, const std::string& typed) {
        RunOptions o;
        o.args = {"ledger", "export", typed};
        o.cwd = cwd;
        o.env["PWD"] = pwd;
        return sb.run(o);
      },
      [](const std::string& typed) {
        return "quillhart: cannot export the ledger onto " + typed +
               ": it is one of quillhart's own files in a workspace's .quillhart folder\n";
      });
}

// Not even root may replace an immutable file or write over an append-only
// one: the export says so in the system's words and leaves it as it was.
TEST(LedgerCli, ExportOntoAnImmutableOrAppendOnlyFileFailsInTheSystemsWords) {
  Sandbox sb;
  sb.dir().write("work/.quillhart/ledger.jsonl", receipt("a", 60, "codex") + "\n");
  expect_locked_files_refused(
      sb.work(), /*append_only=*/true,
      [&](const std::string& typed) {
        return sb.run({"ledger", "export", typed});
      },
      [](LockedFile kind, const std::string& typed) {
        const char* step = kind == LockedFile::kImmutable ? "create" : "write";
        return "quillhart: could not " + std::string(step) + " export " + typed + ": Operation not permitted\n";
      });
}

}  // namespace
}  // namespace qh::test
