#pragma once

#include <string_view>

namespace kelp::util {

// True when a and b hold the same bytes. Differing lengths fail at once; for equal lengths
// every byte pair is examined, so the time does not depend on where the first difference is.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kelp::util
