// corva-capture: takes one image with a CorvaA32 camera into a FITS file.
#include <csignal>
#include <cstdio>
#include <new>

#include "capture.h"
#include "files.h"

int main(int argc, char** argv) {
  // A file-size limit then fails the write, which is reported and leaves the
  // old file in place, instead of killing the program halfway through it.
  std::signal(SIGXFSZ, SIG_IGN);
  corva::capture::RemoveTemporaryFilesOnSignals();
  try {
    return corva::capture::RunCapture(argc, argv, stdout, stderr);
  } catch (const std::bad_alloc&) {
    std::fputs("corva-capture: out of memory\n", stderr);
    return 1;
  }
}
