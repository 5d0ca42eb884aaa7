// corva-capture: takes one image with a CorvaA32 camera into a FITS file.
#include <cstdio>

#include "capture.h"

int main(int argc, char** argv) { return corva::capture::RunCapture(argc, argv, stdout, stderr); }
