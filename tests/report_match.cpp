/*
 * Matching is one left-to-right walk without backtracking: at each template position a placeholder
 * consumes a run of field characters, and anything else must be equal character for character.
 * first_mismatch pairs the two lists by index, so one inserted line shifts every later pair. It
 * compares the list lengths only once the shared lines agree.
 */
#include "report_match.h"

#include <cctype>
#include <cstddef>
#include <string_view>

namespace bucketbench::testing {
namespace {

struct placeholder {
    std::string_view name;
    bool digits_only;
};
constexpr placeholder placeholders[] = {{"<ms>", true}, {"<mb>", true}, {"<eff>", false}};

// Length of the field at line[at] that the placeholder accepts; 0 for none.
std::size_t field_length(const placeholder& p, std::string_view line, std::size_t at) {
    // Takes the longest run, so literal text right after <eff> can match only if it starts with a
    // space. With at equal to line.size() the result is 0.
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' &&
           (!p.digits_only || std::isdigit(static_cast<unsigned char>(line[end])) != 0))
        ++end;
    return end - at;
}

}  // namespace

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        // Without a final newline end is text.size(), so begin passes the size and the loop stops.
        begin = end + 1;
    }
    return lines;
}

bool line_matches(const std::string& pattern, const std::string& line) {
    std::size_t p = 0;
    std::size_t l = 0;
    while (p < pattern.size()) {
        const placeholder* found = nullptr;
        // substr clips near the end of the pattern, so a short tail compares unequal, and p <
        // pattern.size() keeps it from throwing.
        for (const placeholder& candidate : placeholders)
            if (std::string_view(pattern).substr(p, candidate.name.size()) == candidate.name) found = &candidate;
        if (found != nullptr) {
            const std::size_t length = field_length(*found, line, l);
            if (length == 0) return false;
            p += found->name.size();
            l += length;
        } else {
            if (l >= line.size() || line[l] != pattern[p]) return false;
            ++p;
            ++l;
        }
    }
    return l == line.size();
}

std::optional<std::string> first_mismatch(const std::vector<std::string>& pattern,
                                          const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < pattern.size() && i < lines.size(); ++i) {
        if (!line_matches(pattern[i], lines[i]))
            return "line " + std::to_string(i + 1) + ": expected \"" + pattern[i] + "\", got \"" + lines[i] + "\"";
    }
    if (lines.size() < pattern.size())
        return "line " + std::to_string(lines.size() + 1) + ": expected \"" + pattern[lines.size()] +
               "\", got the end of the report";
    if (lines.size() > pattern.size())
        return "line " + std::to_string(pattern.size() + 1) + ": expected the end of the report, got \"" +
               lines[pattern.size()] + "\"";
    return std::nullopt;
}

}  // namespace bucketbench::testing
