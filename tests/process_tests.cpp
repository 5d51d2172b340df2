// Tests that start the real executables: the closing pause on each kind of
// standard input, and the whole benchmark run against its expected report.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "report_match.h"

namespace bucketbench {
namespace {

using testing::first_mismatch;
using testing::split_lines;

constexpr const char* pause_prompt = "Press any key to continue . . . ";

struct finished_process {
    int status;  // exit status, or 128 + signal number as a shell reports it
    std::string out;
    std::string err;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a shell command line with its output and errors captured in files.
finished_process run_shell(const std::string& command) {
    char dir_template[] = "/tmp/bucketbench-test-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::string out_path = std::string(dir) + "/out";
    const std::string err_path = std::string(dir) + "/err";
    const std::string line = "( " + command + " ) >" + out_path + " 2>" + err_path;
    const int raw = std::system(line.c_str());
    finished_process result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out_path), read_file(err_path)};
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    ::rmdir(dir);
    return result;
}

// The closing pause ends at once, with status 0, on every stdin that cannot
// deliver a key from a person: the test would hang otherwise.
TEST(Pause, ReturnsAtOnceWithoutATerminal) {
    const std::string probe = PAUSE_PROBE_EXE;
    const char* stdins[] = {"</dev/null", "<&-", "0<&- 0>/dev/null", "</dev/zero"};
    for (const char* redirect : stdins) {
        const finished_process run = run_shell("timeout 10 " + probe + " " + redirect);
        EXPECT_EQ(run.status, 0) << redirect;
        EXPECT_EQ(run.out, std::string(pause_prompt) + "\n") << redirect;
        EXPECT_EQ(run.err, "") << redirect;
    }
    const finished_process piped = run_shell("printf 'xyz' | timeout 10 " + probe);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, std::string(pause_prompt) + "\n");
}

constexpr int pty_wait_ms = 10'000;

// Reads from the pty master until the text has arrived, the child is gone or
// nothing came for pty_wait_ms.
std::string read_until(int master, const std::string& wanted) {
    std::string seen;
    char chunk[256];
    while (seen.find(wanted) == std::string::npos) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, pty_wait_ms) <= 0) break;
        const ssize_t got = ::read(master, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        seen.append(chunk, static_cast<std::size_t>(got));
    }
    return seen;
}

// On a terminal one key ends the wait, without Enter and without echo, and
// the terminal's own settings come back.
TEST(Pause, TakesOneKeyFromATerminalAndRestoresIt) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Read before the child exists: it switches the terminal before its prompt.
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_EQ(before.c_lflag & (ICANON | ECHO | ISIG), tcflag_t{ICANON | ECHO | ISIG});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(master);
        if (::login_tty(slave) == 0) ::execl(PAUSE_PROBE_EXE, PAUSE_PROBE_EXE, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(slave);
    const std::string prompt = read_until(master, pause_prompt);
    ASSERT_NE(prompt.find(pause_prompt), std::string::npos) << prompt;

    ASSERT_EQ(::write(master, "q", 1), 1);
    int status = 0;
    pid_t ended = 0;
    constexpr int poll_step_ms = 10;
    for (int waited_ms = 0; ended == 0 && waited_ms < pty_wait_ms; waited_ms += poll_step_ms) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) ::usleep(poll_step_ms * 1000);
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the key did not end the pause";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string rest = read_until(master, "\n");
    EXPECT_EQ(rest.find('q'), std::string::npos) << "the key was echoed: " << rest;
    termios after{};
    ASSERT_EQ(::tcgetattr(master, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    ::close(master);
}

std::vector<std::string> whole_run_template() {
    std::vector<std::string> lines = split_lines(read_file(WHOLE_RUN_TEMPLATE));
    lines.emplace_back(pause_prompt);
    return lines;
}

// Runs the benchmark with its stdin on a pipe that the test holds open, so the
// closing pause waits; at the prompt, before the key, it notes the resident
// set. Both output streams are read as they come.
struct paused_run {
    finished_process process;
    bool reached_prompt = false;
    std::uint64_t resident_mb_at_prompt = 0;
};

std::uint64_t resident_mb_of(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size_pages = 0;
    std::uint64_t resident_pages = 0;
    statm >> size_pages >> resident_pages;
    return resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) >> 20;
}

paused_run run_until_the_prompt(const char* exe) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        ::execl(exe, exe, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    paused_run run;
    pollfd streams[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[] = {&run.process.out, &run.process.err};
    int open_streams = 2;
    while (open_streams > 0) {
        if (::poll(streams, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(streams[i].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ::close(streams[i].fd);
                streams[i].fd = -1;
                --open_streams;
                continue;
            }
            texts[i]->append(chunk, static_cast<std::size_t>(got));
        }
        if (!run.reached_prompt && run.process.out.find(pause_prompt) != std::string::npos) {
            run.reached_prompt = true;
            run.resident_mb_at_prompt = resident_mb_of(child);
            ::close(in[1]);  // the key: end of input
            in[1] = -1;
        }
    }
    if (in[1] >= 0) ::close(in[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.process.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

struct memory_line {
    std::uint32_t items;
    std::uint32_t mem_mb;
    double efficiency;
};

std::vector<memory_line> memory_lines(const std::vector<std::string>& lines) {
    std::vector<memory_line> found;
    for (const std::string& line : lines) {
        unsigned items = 0, mem = 0;
        char eff[32] = {};
        if (std::sscanf(line.c_str(), "items: %u mem used: %u mb, eff: %31s", &items, &mem, eff) == 3)
            found.push_back({items, mem, std::strtod(eff, nullptr)});
    }
    return found;
}

// The whole benchmark as a user runs it: every figure that the seed fixes
// must be the reference figure. Times may be anything; the memory figures
// must be plausible, and the store must still hold its memory at the pause.
TEST(WholeRun, ReportMatchesTheReference) {
    const paused_run run = run_until_the_prompt(BUCKETBENCH_EXE);
    EXPECT_EQ(run.process.status, 0);
    EXPECT_EQ(run.process.err, "");
    const std::vector<std::string> lines = split_lines(run.process.out);
    EXPECT_EQ(first_mismatch(whole_run_template(), lines), std::nullopt) << run.process.out;

    constexpr std::uint32_t values_mb = 1024;  // the last pass's 2^28 - 13 values of 4 bytes
    constexpr std::uint32_t most_mb = 4096;
    constexpr std::uint32_t growing_from_mb = 8;  // below this, a page more or less is noise
    constexpr double efficiency_slack_mb = 2.0;   // the two queries of a line may differ a little
    const std::vector<memory_line> passes = memory_lines(lines);
    ASSERT_EQ(passes.size(), 15u);
    for (std::size_t k = 1; k < passes.size(); ++k) {
        if (passes[k - 1].mem_mb >= growing_from_mb) {
            EXPECT_GT(passes[k].mem_mb, passes[k - 1].mem_mb) << "pass " << k + 1;
        }
    }
    EXPECT_GT(passes.back().mem_mb, values_mb);
    EXPECT_LT(passes.back().mem_mb, most_mb);
    for (const memory_line& pass : passes) {
        const double data_mb = static_cast<double>((pass.items * 4u) >> 20);
        if (data_mb == 0) continue;  // the efficiency is 1 and tells nothing
        const double second_query_mb = data_mb / (1.0 - pass.efficiency);
        EXPECT_NEAR(second_query_mb, pass.mem_mb, efficiency_slack_mb) << "items " << pass.items;
    }

    // The pause comes before the store is given back.
    ASSERT_TRUE(run.reached_prompt);
    unsigned base_mb = 0;
    ASSERT_EQ(std::sscanf(lines.at(0).c_str(), "base test commencing %u", &base_mb), 1);
    EXPECT_GE(run.resident_mb_at_prompt, (passes.back().mem_mb + base_mb) * 9 / 10);
}

// Running out of memory while the store grows ends the run cleanly: the
// exception named on stderr, the documented status, no pause, no abort (so no
// core dump), and every line written before it intact.
TEST(WholeRun, MemoryExhaustionEndsCleanly) {
    constexpr unsigned long long address_space_limit = 384ull << 20;  // bytes: fails within a dozen passes
    constexpr int failed_run_status = 3;
    const finished_process run =
        run_shell("ulimit -c unlimited 2>/dev/null; prlimit --as=" + std::to_string(address_space_limit) + " -- " +
                  BUCKETBENCH_EXE + " </dev/null");
    EXPECT_EQ(run.status, failed_run_status);
    EXPECT_EQ(run.err, "bucketbench: the run ended on an exception: std::bad_alloc: std::bad_alloc\n");
    EXPECT_EQ(run.out.find(pause_prompt), std::string::npos);
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');

    const std::vector<std::string> lines = split_lines(run.out);
    std::vector<std::string> expected = whole_run_template();
    ASSERT_LT(lines.size(), expected.size());
    EXPECT_GT(lines.size(), 12u) << "the run should fail in the data test, not before it";
    expected.resize(lines.size());
    EXPECT_EQ(first_mismatch(expected, lines), std::nullopt) << run.out;
}

}  // namespace
}  // namespace bucketbench
