#include "entry/program_main.h"

int main(int argc, char** argv) {
  qh::prepare_process();
  return qh::program_main(argc, argv);
}
