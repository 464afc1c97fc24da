/*
 * Gives the virtual file system the machine's name, taken straight from the platform layer.
 */
#include "virtualfs/host_name.hpp"

#include "platform/hostname.hpp"

namespace virtualfs {

std::string hostname() { return platform::hostname(); }

}  // namespace virtualfs
