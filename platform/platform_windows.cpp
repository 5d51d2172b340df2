// Windows: the working set from the process memory counters, and the pause
// through the command processor.

#include "platform/platform.h"

#include <windows.h>
#include <psapi.h>

#include <cstdlib>

namespace bucketbench::platform {

static_assert(sizeof(PROCESS_MEMORY_COUNTERS) == 72, "the 64-bit memory counters record");

// WorkingSetSize of this process, in bytes; empty when the query returns zero.
std::optional<std::uint64_t> working_set_bytes() {
    PROCESS_MEMORY_COUNTERS counters;
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) == 0) return std::nullopt;
    return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

// The command processor's own "pause": it writes the prompt and waits for a
// key. Its result is of no use: without a command processor there is nothing
// to wait for.
void pause_for_key() { static_cast<void>(std::system("pause")); }

}  // namespace bucketbench::platform
