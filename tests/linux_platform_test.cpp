// The Linux platform layer's parsing of /proc/self/statm.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "platform/linux_statm.h"

namespace bucketbench {
namespace {

// statm is "size resident shared text lib data dt", in pages; the working set
// is the second field, and a text without a whole second field gives no figure.
TEST(Statm, ResidentPagesFromTheText) {
    constexpr std::uint64_t page = 4096;
    struct row {
        const char* text;
        std::optional<std::uint64_t> bytes;
    };
    const row rows[] = {
        {"652031 640027 394 1 0 641018 0\n", 640027 * page},
        {"652031 640027", 640027 * page},  // nothing after the resident field
        {"0 0 0 0 0 0 0\n", 0},
        {"18446744073709551615 3 0 0 0 0 0\n", 3 * page},  // the total size does not matter
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"652031", std::nullopt},  // truncated before the resident field
        {"652031 ", std::nullopt},
        {"652031 x 394", std::nullopt},
        {"652031 64x 394", std::nullopt},
        {"-1 5 0", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const row& r : rows)
        EXPECT_EQ(platform::resident_bytes_from_statm(r.text, page), r.bytes) << '"' << r.text << '"';
}

}  // namespace
}  // namespace bucketbench
