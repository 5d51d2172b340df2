#pragma once
// Linux only: the text of /proc/self/statm, read apart from the file so that
// it can be tested on texts. platform_linux.cpp and its test include this.

#include <cstdint>
#include <optional>
#include <string_view>

namespace bucketbench::platform {

// The resident set in bytes from the text of /proc/self/statm, whose second
// field counts resident pages; empty for a text without a whole second field.
std::optional<std::uint64_t> resident_bytes_from_statm(std::string_view statm, std::uint64_t page_bytes);

}  // namespace bucketbench::platform
