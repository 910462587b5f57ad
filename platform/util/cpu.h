#pragma once

namespace kelp::util {

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned UsableCores();

}  // namespace kelp::util
