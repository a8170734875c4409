// Benchmarks and fuzz targets drive the modules in process without the test
// fixture: they get the hooks installed as the controller installs them at
// start-up.
#include "core/run/seams.h"

namespace {
const bool kHooksInstalled = (Seams_Install(), true);
}  // namespace
