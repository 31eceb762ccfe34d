// Seeded mutations of valid requests, responses and session records: the
// readers give errors, never a crash or a sanitizer report, and the fast
// JSON paths agree with the strict reader on every input.

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "daemon/sessions/record_loader.h"
#include "daemon/protocol/request.h"
#include "daemon/protocol/response.h"
#include "daemon/sessions/session_record.h"
#include "daemon/daemon_samples.h"
#include "json/fast_reader.h"
#include "json/strict_reader.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

// Builds valid texts to mutate: five requests and five responses, each ending in a newline as sent
// over the wire, plus one serialized session record. Its info gives next_seq 3 to match the 3
// output bytes, and 17 is its end time.
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const Request& r : std::vector<Request>{request::Hello{"tok", 2}, request::Create{test::sample_spec()},
                                               request::CreatePrepared{test::sample_spec(), test::sample_launch()},
                                               request::Resize{"s", 80, 24}, request::Input{"s", "aGk="}}) {
    out.push_back(*request_to_json(r) + "\n");
  }
  SessionInfo info = test::sample_info();
  // A native session is set so the Created response carries that nested object too.
  info.native_session = NativeTaskSession{AgentKind::Claude, "n", "/w", "/n"};
  for (const Response& r : std::vector<Response>{response::Created{info}, response::Binding{test::fresh_binding(2)},
                                                 response::Attached{SeqGap{1, 2}, 3}, response_output(5, "hey"),
                                                 response::Exited{1}}) {
    out.push_back(*response_to_json(r) + "\n");
  }
  SessionInfo rec_info = test::sample_info();
  rec_info.next_seq = 3;
  out.push_back(*session_record_serialize(test::sample_spec(), rec_info, test::exact_binding(), "abc", 17));
  return out;
}

// Applies 1 to 4 random edits. Each one overwrites a byte, erases up to 8 bytes, inserts a token,
// truncates, or copies up to 39 bytes from elsewhere into place. The tokens are syntax characters,
// out-of-range numbers, bad escapes and stray bytes.
std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "null", "-1", "1e400",
                                       "18446744073709551616", "\\ud800", "\xFF", "\xEF\xBB\xBF", " ", "\n", "0.5"};
  const int edits = 1 + static_cast<int>(rng() % 4);
  // A truncation at 0 empties the string, so the remaining edits are skipped and rng() % 0 is
  // never reached.
  for (int e = 0; e < edits && !s.empty(); ++e) {
    const size_t at = rng() % s.size();
    switch (rng() % 5) {
      case 0: s[at] = static_cast<char>(rng()); break;
      case 1: s.erase(at, 1 + rng() % 8); break;
      case 2: s.insert(at, tokens[rng() % std::size(tokens)]); break;
      case 3: s.resize(at); break;
      default: s.insert(at, s.substr(rng() % s.size(), rng() % 40)); break;
    }
  }
  return s;
}

TEST(ReaderMutation, ErrorsOnlyAndTheFastPathAgrees) {
  const auto texts = seeds();
  // A fixed seed keeps the 3000 inputs the same on every run, so a failure can be reproduced from
  // the printed input.
  std::mt19937 rng(20240601);
  size_t parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    // The valid texts are taken in turn, so each kind gets about the same number of mutations.
    const std::string input = mutate(texts[static_cast<size_t>(i) % texts.size()], rng);
    auto fast = json_parse_fast(input);
    auto strict = json_parse_strict(input);
    // The two readers must accept the same inputs and, on refusal, give the same message text.
    ASSERT_EQ(fast.ok(), strict.ok()) << input;
    if (fast.ok()) {
      ASSERT_EQ(*fast, *strict) << input;
      ++parsed;
    } else {
      ASSERT_EQ(fast.error().message(), strict.error().message()) << input;
    }
    // The readers of records and output frames lift their large member out;
    // put back, it is the strict reader's value.
    for (const char* key : {"output", "data"}) {
      // When the key is present, lifting holds its string value apart from the parsed tree.
      // Writing it back as a string must give the strict reader's tree. When the key is absent,
      // the tree must already be equal.
      auto lifted = json_parse_fast_lifting(input, key);
      ASSERT_EQ(lifted.ok(), strict.ok()) << input;
      if (!lifted.ok()) continue;
      if (lifted->lifted) lifted->value[key] = std::string(*lifted->lifted);
      ASSERT_EQ(lifted->value, *strict) << input;
    }
    (void)deserialize_daemon_request(input);
    (void)response_from_json(input);
    (void)session_record_parse(input);
  }
  // This proves some mutations still parse, so the equality branch actually ran.
  EXPECT_GT(parsed, 0U);
}

// Mutated records on disk: the loader refuses them with a message or loads
// them, and whatever it loads it has saved again in a form it loads.
TEST(ReaderMutation, LoaderTakesMutatedRecordsOrRefusesThem) {
  // The record points at a real project directory so that, unmutated, it passes the loader's
  // identity checks. Its end time is left unset.
  test::TempDir dir;
  std::filesystem::create_directories(dir / "project");
  SessionInfo info = test::sample_info(dir / "project");
  info.next_seq = 6;
  info.native_session = clone_native_task_session(test::exact_binding(dir / "project"));
  const std::string seed = *session_record_serialize(test::sample_spec(dir / "project"), info,
                                                     test::exact_binding(dir / "project"), "abcdef", std::nullopt);
  const std::string name = std::string("daemon/sessions/") + test::kSampleId + ".json";
  std::mt19937 rng(20240602);
  size_t loaded = 0;
  for (int i = 0; i < 300; ++i) {
    // The directory is rebuilt each round, so a record the previous load rewrote cannot leak into
    // the next round.
    std::filesystem::remove_all(dir / "daemon");
    std::filesystem::create_directories(dir / "daemon" / "sessions");
    dir.write(name, mutate(seed, rng));
    auto first = daemon_load_session_records(dir / "daemon", std::make_shared<test::NoLauncher>(), 4096,
                                             std::chrono::seconds(0));
    if (!first.ok()) {
      EXPECT_FALSE(first.error().to_string().empty());
      continue;
    }
    ++loaded;
    // The second load reads whatever the first load wrote back. It must succeed and find the same
    // number of sessions.
    auto again = daemon_load_session_records(dir / "daemon", std::make_shared<test::NoLauncher>(), 4096,
                                             std::chrono::seconds(0));
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ((*again)->size(), (*first)->size());
  }
  // At least some mutated records must load, or the reload check above never ran.
  EXPECT_GT(loaded, 0U);
}

}  // namespace
}  // namespace qh
