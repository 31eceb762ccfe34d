#pragma once

namespace qh {

// Chooses the role of this process (hidden worker or ordinary command line),
// runs it, prints a returned error and gives the exit status.
int program_main(int argc, char** argv);

// Makes descriptors 0, 1 and 2 valid (on /dev/null when closed) and ignores
// SIGPIPE, so a closed pipe becomes a write error instead of a silent death;
// and keeps the crypto library's state until the process is gone, so that a
// thread still at work while the program ends can use it.
void prepare_process();

}  // namespace qh
