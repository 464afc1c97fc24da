#pragma once
#include <sys/types.h>

namespace platform {

// The process's file mode creation mask, read once from /proc/self/status. Never set and restored:
// umask is process-wide, so a thread that changed it would race every other thread creating files.
mode_t process_umask();

}  // namespace platform
