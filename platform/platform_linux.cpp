// Linux: the working set is the resident set from /proc, and the pause reads
// one key without a shell.

#include "platform/platform.h"
#include "platform/linux_statm.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace bucketbench::platform {
namespace {

constexpr std::size_t statm_buffer_bytes = 128;

// read(2) that retries when a signal interrupts it; returns its result.
ssize_t read_retrying(int fd, void* buffer, std::size_t bytes) {
    ssize_t got = 0;
    do {
        got = ::read(fd, buffer, bytes);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace

std::optional<std::uint64_t> resident_bytes_from_statm(std::string_view statm, std::uint64_t page_bytes) {
    // "size resident shared text lib data dt": fields of decimal digits, one space apart.
    constexpr int resident_field = 2;
    std::size_t at = 0;
    for (int field = 1;; ++field) {
        const std::size_t digits_end = statm.find_first_not_of("0123456789", at);
        const std::size_t end = digits_end == std::string_view::npos ? statm.size() : digits_end;
        if (end == at) return std::nullopt;  // empty or not a number
        if (field == resident_field) {
            // The field must end where the text or the field does, not inside a word.
            if (end != statm.size() && statm[end] != ' ' && statm[end] != '\n') return std::nullopt;
            std::uint64_t pages = 0;
            for (const char digit : statm.substr(at, end - at))
                pages = pages * 10 + static_cast<std::uint64_t>(digit - '0');
            return pages * page_bytes;
        }
        if (end == statm.size() || statm[end] != ' ') return std::nullopt;  // truncated or garbage
        at = end + 1;
    }
}

// The resident set now (not the peak), from /proc/self/statm.
std::optional<std::uint64_t> working_set_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[statm_buffer_bytes];
    const ssize_t got = read_retrying(fd, text, sizeof text);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    const long page_bytes = ::sysconf(_SC_PAGESIZE);
    if (page_bytes <= 0) return std::nullopt;
    return resident_bytes_from_statm(std::string_view(text, static_cast<std::size_t>(got)),
                                     static_cast<std::uint64_t>(page_bytes));
}

// The same prompt as the Windows command processor's "pause". On a terminal one
// key counts, without Enter and without echo, and the terminal's settings are
// restored afterwards; otherwise one byte is read, so /dev/null, a finished
// pipe or a closed stdin end the wait at once.
void pause_for_key() {
    constexpr const char* prompt = "Press any key to continue . . . ";
    termios saved{};
    const bool on_terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    bool switched = false;
    if (on_terminal) {
        termios raw = saved;
        // ISIG off too: Ctrl-C is then a key like any other, and the settings
        // are always restored.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // Switched before the prompt shows: keys typed during the run are
        // dropped, and a key pressed once the prompt is there always counts.
        switched = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
    }
    std::fputs(prompt, stdout);
    std::fflush(stdout);

    char key = 0;
    if (!on_terminal || switched) read_retrying(STDIN_FILENO, &key, 1);
    if (switched) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

}  // namespace bucketbench::platform
