#pragma once
// Where the build put the programs the tests start, and where the fixtures
// lie. Only build_paths.cpp is compiled with these paths, so the objects of
// every other test file are the same in any checkout of the project.

namespace qh::test {

const char* quillhart_binary();   // the program under test
const char* fixtures_path();      // tests/fixtures of the source tree
const char* codex_standin();      // the app-server stand-in
const char* acp_standin();        // the ACP adapter stand-in
const char* job_store_worker();   // the job store's racing worker
const char* termination_probe();  // a fresh process for the signal clean-up tests
const char* exit_race_probe();    // a fresh process that ends while a thread still works
const char* signal_on_create_library();  // preloaded: a signal the moment a named file is made
const char* hold_at_call_library();  // preloaded: held at one call on a named file
const char* service_manager_standin();  // systemctl and journalctl, by link name
const char* cxx_compiler();       // the compiler that built the program

}  // namespace qh::test
