// corva-capture: takes one image with a CorvaA32 camera into a FITS file.
#include <csignal>
#include <cstdio>

#include "capture.h"

int main(int argc, char** argv) {
  // A file-size limit then fails the write, which is reported and leaves the
  // old file in place, instead of killing the program halfway through it.
  std::signal(SIGXFSZ, SIG_IGN);
  return corva::capture::RunCapture(argc, argv, stdout, stderr);
}
