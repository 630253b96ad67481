#pragma once

namespace platform::tensor {

// Puts OpenBLAS in single-threaded mode (the row pool supplies the parallelism). Every entry that
// calls BLAS runs it first; idempotent and thread-safe.
void init_blas();

}  // namespace platform::tensor
