/*
 * Checks the matcher on single lines, then the mismatch messages of whole reports, then the
 * splitting that feeds it. The messages are compared as exact text, so a change of their wording
 * must be made here too.
 */
#include <gtest/gtest.h>

#include "report_match.h"

namespace bucketbench::testing {
namespace {

TEST(ReportMatch, PlaceholdersAcceptOnlyTheirFields) {
    struct row {
        const char* pattern;
        const char* line;
        bool matches;
    };
    // In "eff: 1 2" the field ends at the space, so " 2" is left over and the line fails; in "-5"
    // the digit field stops at the sign with length 0.
    constexpr row rows[] = {
        {"done: <ms> ms, sum: 42", "done: 517 ms, sum: 42", true},
        {"done: <ms> ms, sum: 42", "done: 517 ms, sum: 43", false},   // a fixed figure differs
        {"done: <ms> ms, sum: 42", "done:  ms, sum: 42", false},      // an empty field
        {"done: <ms> ms, sum: 42", "done: -5 ms, sum: 42", false},    // not unsigned decimal
        {"done: <ms> ms, sum: 42", "done: 517 ms, sum: 42 ", false},  // surplus text
        {"mem used: <mb> mb, eff: <eff>", "mem used: 4294967295 mb, eff: -inf", true},
        {"mem used: <mb> mb, eff: <eff>", "mem used: 12 mb, eff: 0.718954", true},
        {"mem used: <mb> mb, eff: <eff>", "mem used: 12 mb, eff: 1 2", false},
        {"", "", true},
        {"", "x", false},
    };
    for (const row& r : rows) EXPECT_EQ(line_matches(r.pattern, r.line), r.matches) << r.pattern << " | " << r.line;
}

TEST(ReportMatch, NamesTheFirstDifferingLine) {
    const std::vector<std::string> pattern{"a <ms>", "", "b"};
    EXPECT_EQ(first_mismatch(pattern, {"a 1", "", "b"}), std::nullopt);
    EXPECT_EQ(first_mismatch(pattern, {"a 1", "x", "c"}), "line 2: expected \"\", got \"x\"");
    EXPECT_EQ(first_mismatch(pattern, {"a 1"}), "line 2: expected \"\", got the end of the report");
    EXPECT_EQ(first_mismatch(pattern, {"a 1", "", "b", "c"}), "line 4: expected the end of the report, got \"c\"");
}

TEST(ReportMatch, SplitsWindowsAndUnixLineEnds) {
    // The blank line in the middle is kept as an empty string, while the final newline adds none.
    EXPECT_EQ(split_lines("a\r\n\r\nb\n"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_lines("a\nb"), (std::vector<std::string>{"a", "b"}));
    // An empty text gives no lines at all, not one empty line.
    EXPECT_EQ(split_lines(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace bucketbench::testing
