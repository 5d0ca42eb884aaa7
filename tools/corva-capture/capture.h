// One capture: link, cooling, exposure, readout, files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "camera.h"
#include "fits_image.h"
#include "options.h"

namespace corva::capture {

// Exit status of the program.
enum ExitCode : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

struct CaptureOutcome {
  int exitCode = kExitOk;
  Image image;
};

// The file of image `index` (from 0) of `count`: the path itself for one
// image, else numbered before its extension (image-001.fits).
std::string NumberedPath(const std::string& path, int index, int count);

// Checks the files the options name before any camera is touched: outputs
// that can be written, inputs that can be read, no file in two roles. On a
// problem says what it is on `err` and returns the exit status.
int CheckFiles(const Options& options, std::FILE* err);

// Takes the image the options describe with a camera whose machine is in
// use, and writes the files, which it checks first as CheckFiles does.
// Messages go to `err` (progress bars too, when it is a terminal and the
// options allow them), the summary to `out`.
CaptureOutcome Capture(const Options& options, CameraConnection& camera, std::FILE* out,
                       std::FILE* err);

// The whole program after the command line has been split into arguments.
int RunCapture(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace corva::capture
