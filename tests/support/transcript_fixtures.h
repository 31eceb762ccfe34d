#pragma once
// The transcript files under tests/fixtures/transcripts and the values the
// transcript readers are compared with.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "adapters/session_ref.h"
#include "adapters/transcript/handoff_transcript.h"
#include "support/run_binary.h"

namespace qh::test {

inline std::filesystem::path transcript_fixture(std::string_view rel) { return fixtures_dir() / "transcripts" / rel; }

// A session found at `path`, as a session inventory would give it.
inline SessionRef transcript_ref(const std::filesystem::path& path, std::string id = "sess",
                                 std::filesystem::path cwd = "/w") {
  SessionRef r;
  r.id = std::move(id);
  r.cwd = std::move(cwd);
  r.native_path = path;
  return r;
}

inline TranscriptTurn user_said(std::string t) { return {std::move(t), TranscriptRole::User}; }
inline TranscriptTurn assistant_said(std::string t) { return {std::move(t), TranscriptRole::Assistant}; }

}  // namespace qh::test
