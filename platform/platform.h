#pragma once
// The operating-system layer: one source per system implements these, and no
// other file of the project asks which system it runs on.

#include <cstdint>
#include <optional>
#include <string_view>

namespace bucketbench::platform {

// The current working set (resident memory) of this process, in bytes; empty
// when the system cannot tell.
std::optional<std::uint64_t> working_set_bytes();

// Linux only: the resident set in bytes from the text of /proc/self/statm,
// whose second field counts resident pages; empty for a text without a whole
// second field. Split from the file read so that it can be tested on texts.
std::optional<std::uint64_t> resident_bytes_from_statm(std::string_view statm, std::uint64_t page_bytes);

// Writes the console's "Press any key to continue . . . " prompt and waits for
// one key; returns at once when standard input is at its end or closed.
void pause_for_key();

}  // namespace bucketbench::platform
