#pragma once
// Compares a report with an expected template line by line. A template line
// is literal text with placeholders for the figures that vary between runs:
//   <ms>  a time in whole milliseconds      (unsigned decimal)
//   <mb>  a memory figure in whole MiB      (unsigned decimal)
//   <eff> an efficiency figure              (any one field: 0.7, -inf, nan, ...)

#include <optional>
#include <string>
#include <vector>

namespace bucketbench::testing {

// Lines of text split at "\n"; a "\r" before it is dropped, and so is the
// empty piece after a final newline.
std::vector<std::string> split_lines(const std::string& text);

bool line_matches(const std::string& pattern, const std::string& line);

// Empty when every line matches; otherwise a description of the first line
// that differs, or of the missing or surplus lines.
std::optional<std::string> first_mismatch(const std::vector<std::string>& pattern,
                                          const std::vector<std::string>& lines);

}  // namespace bucketbench::testing
