/*
 * Prepares the process, runs the program and passes its result to end_program.
 */
#include "core/program_end.h"
#include "entry/program_main.h"

int main(int argc, char** argv) {
  qh::prepare_process();
  qh::end_program(qh::program_main(argc, argv));
}
