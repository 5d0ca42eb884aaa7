// The shared library's entry function: process attach as the library is
// loaded, process detach as it is unloaded (or as the process exits).
//
// The system has no notification for threads that start or end in a process
// that has the library loaded; the priorities are saved at load and unload.
//
// An attach that fails cannot refuse the load here: the library then stays
// loaded unattached, counts no process, and its mutex functions behave as
// with a mutex that could not be opened (the wait reports 1, the release 0).
#include "entry_points.h"

namespace {

// The driver's identification in its read-only data; nothing reads it.
[[gnu::used]] constexpr char kIdentification[] = "CorvaA 32-Bit Windows Driver";

[[gnu::constructor]] void LibraryLoaded() { corva::ProcessAttach(); }

[[gnu::destructor]] void LibraryUnloaded() { corva::ProcessDetach(); }

}  // namespace
