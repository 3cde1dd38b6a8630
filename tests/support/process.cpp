/*
 * Gives tests their loopback port checks, bounded polling, temporary folders and child processes.
 * A ChildProcess forks and execs a program with its output in a file, and running() is the one
 * place that reaps it and records the exit status. signal(), wait_exit() and stop() all go through
 * running(), so they agree on whether the child is still there.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tarn::test {

int bind_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int bound = -1;
    socklen_t len = sizeof(addr);
    // With port 0 the kernel chooses at bind, so the real number has to be read back with
    // getsockname.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        bound = ntohs(addr.sin_port);
    }
    ::close(fd);
    return bound;
}

int free_port() { return bind_loopback(0); }

bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    // A final check after the deadline, so the predicate runs at least once even with a zero
    // timeout.
    return pred();
}

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("uaferry-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // False when the name already exists, so the destructor only ever removes a folder made
        // here.
        if (std::filesystem::create_directory(candidate, ec)) {
            dir = candidate;
            return;
        }
    }
    std::abort();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& text) const {
    auto p = dir / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    return p;
}

std::string read_file(const std::filesystem::path& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // "a\n\nb\n" gives "a", "" and "b": empty lines stay, but the final line end adds none.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

ChildProcess::~ChildProcess() {
    if (child > 0 && !status) stop(2s);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::filesystem::path& output) {
    return start(argv, output, output);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::filesystem::path& output,
                         const std::filesystem::path& error_output) {
    out_path = output;
    // Forgets the exit of an earlier run, so the same object can start a child again.
    status.reset();
    // Built before the fork, because allocating in the child could deadlock if another thread held
    // the allocator's lock. The pointers refer to argv's strings, and execv needs the closing
    // null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A child started by the main thread dies with the test program, so a program that is
    // killed (a CTest timeout, by hand) leaves no broker, server or service behind. The
    // signal follows the thread that forked, so a child started by a passing thread is
    // left to the destructor as before.
    const pid_t parent = ::getpid();
    // Only in the main thread does the thread id equal the process id.
    const bool with_parent = ::syscall(SYS_gettid) == parent;
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) _exit(127);  // the parent died before the line above
        }
        // Append mode keeps the output of earlier runs when a child is restarted with the same
        // file.
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        if (error_output != output) {
            int err = ::open(error_output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (err >= 0) {
                ::dup2(err, 2);
                ::close(err);
            }
        }
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        // Default signal dispositions and mask for the child, whatever the test runner set.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(args[0], args.data());
        // Reached only when execv failed. start() has already returned true by then, so the
        // failure shows as exit status 127. _exit skips the exit handlers and stream buffers
        // copied from the parent.
        _exit(127);
    }
    child = pid;
    return true;
}

bool ChildProcess::running() {
    // Once the child is reaped its PID may be given to another process, so a recorded status ends
    // all further waitpid calls.
    if (child <= 0 || status) return false;
    int st = 0;
    pid_t r = ::waitpid(child, &st, WNOHANG);
    if (r == child) {
        // An exit code is kept as it is; death by a signal becomes 128 plus its number, so SIGKILL
        // (9) gives 137.
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

void ChildProcess::signal(int sig) {
    // An exited child keeps its PID until it is reaped, so after this check the signal cannot
    // reach a stranger.
    if (running()) ::kill(child, sig);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    // The predicate itself reaps the child and fills status, which stays empty on a timeout.
    eventually([this] { return !running(); }, timeout, 20ms);
    return status;
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
    if (child <= 0) return status;
    signal(SIGTERM);
    // Tests whether there is a status, not its value: an exit with 0 counts as ended and avoids
    // the SIGKILL.
    if (!wait_exit(grace)) {
        ::kill(child, SIGKILL);
        wait_exit(5s);
    }
    return status;
}

std::string ChildProcess::output() const { return read_file(out_path); }

}  // namespace tarn::test
