#pragma once
// The one place where the program ends.
//
// The program's threads (a background task, a daemon connection, a session
// reader, an HTTP worker) may still be at work when a command is done. Ending
// through exit() would run the exit handlers, the program's own and those of
// the libraries it uses (the standard library's, the crypto library's, a
// loaded library's destructors), while such a thread still uses what they
// tear down. So the program flushes what it wrote and ends its process at
// once, running none of them: the threads stop where they are, as they would
// at a signal.

namespace qh {

// Flushes the process's standard output and standard error (a character
// still cut off in them goes out as the one control-character rule shows an
// invalid sequence), runs the leak check of a build with the address checker,
// and ends the process with `status` without running any exit handler.
// Every normal end of the program comes here: main's return, the early end of
// help and usage errors, the hidden workers. What was written and could not
// be sent (a closed output, a full disk) is dropped: the command reported it
// already where that matters.
[[noreturn]] void end_program(int status);

}  // namespace qh
