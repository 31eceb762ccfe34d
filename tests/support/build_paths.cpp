/*
 * Each accessor returns a string literal that the build defines as a macro for this translation
 * unit. The pointers stay valid for the whole run and are never freed.
 */
#include "support/build_paths.h"

namespace qh::test {

const char* quillhart_binary() { return QUILLHART_BINARY; }
const char* fixtures_path() { return QUILLHART_FIXTURES; }
const char* codex_standin() { return CODEX_STANDIN; }
const char* acp_standin() { return ACP_STANDIN; }
const char* job_store_worker() { return JOB_STORE_WORKER; }
const char* termination_probe() { return TERMINATION_PROBE; }
const char* exit_race_probe() { return EXIT_RACE_PROBE; }
const char* signal_on_create_library() { return SIGNAL_ON_CREATE; }
const char* hold_at_call_library() { return HOLD_AT_CALL; }
const char* service_manager_standin() { return SERVICE_MANAGER_STANDIN; }
const char* cxx_compiler() { return QUILLHART_CXX; }

}  // namespace qh::test
