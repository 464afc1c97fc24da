#pragma once
#include <string>

namespace virtualfs {

// The machine's name, worked out once per process; the local provider's display name.
std::string hostname();

}  // namespace virtualfs
