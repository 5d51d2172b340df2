// Linux: the working set is the resident set from /proc, and the pause reads
// one key without a shell.

#include "platform/platform.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

// The resident set now (not the peak): the second field of /proc/self/statm,
// which counts pages, times the page size.
std::optional<std::uint64_t> working_set_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[statm_buffer_bytes];
    const ssize_t got = read_retrying(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    text[got] = '\0';

    char* rest = nullptr;
    std::strtoull(text, &rest, 10);  // total program size: not used
    if (rest == text) return std::nullopt;
    char* after = nullptr;
    const unsigned long long resident_pages = std::strtoull(rest, &after, 10);
    if (after == rest) return std::nullopt;
    const long page_bytes = ::sysconf(_SC_PAGESIZE);
    if (page_bytes <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(resident_pages) * static_cast<std::uint64_t>(page_bytes);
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
