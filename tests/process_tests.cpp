// Tests that start the real executables: the closing pause on each kind of
// standard input, and the whole benchmark run against its expected report.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(PAUSE_PROBE_EXE, PAUSE_PROBE_EXE, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    termios before{};
    ASSERT_EQ(::tcgetattr(master, &before), 0);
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

// The whole benchmark as a user runs it: every figure that the seed fixes
// must be the reference figure; times and memory figures may be anything.
TEST(WholeRun, ReportMatchesTheReference) {
    const finished_process run = run_shell(std::string(BUCKETBENCH_EXE) + " </dev/null");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(first_mismatch(whole_run_template(), split_lines(run.out)), std::nullopt) << run.out;
}

// Running out of memory while the store grows ends the run through the
// standard termination path: the exception named on stderr, a non-zero
// status, no pause, and every line written before it intact.
TEST(WholeRun, MemoryExhaustionEndsThroughTheTerminationPath) {
    constexpr unsigned long long address_space_limit = 384ull << 20;  // bytes: fails within a dozen passes
    const finished_process run =
        run_shell("prlimit --as=" + std::to_string(address_space_limit) + " -- " + BUCKETBENCH_EXE + " </dev/null");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("std::bad_alloc"), std::string::npos) << run.err;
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
