#pragma once

namespace tarnik::runtime {

// Puts each job's engine in its runner slot, once per process; later calls do nothing. The entry
// points call it before their first run, so a job without an engine keeps its stand-in. A test's
// ScopedRunner installed after this call wins over the engine and puts it back when it ends.
void install_engines();

}  // namespace tarnik::runtime
