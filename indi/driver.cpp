// The driver program: libindidriver's main runs the INDI event loop and
// hands every client request to this one device.
#include <memory>

#include "corva_ccd.h"

namespace {
const std::unique_ptr<corva::indi::CorvaCcd> camera = std::make_unique<corva::indi::CorvaCcd>();
}  // namespace
