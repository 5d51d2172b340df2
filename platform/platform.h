#pragma once
// The operating-system layer: one source per system implements these, and no
// other file of the project asks which system it runs on.

#include <cstdint>
#include <optional>

namespace bucketbench::platform {

// The current working set (resident memory) of this process, in bytes; empty
// when the system cannot tell.
std::optional<std::uint64_t> working_set_bytes();

// Writes the console's "Press any key to continue . . . " prompt and waits for
// one key; returns at once when standard input is at its end or closed.
void pause_for_key();

}  // namespace bucketbench::platform
