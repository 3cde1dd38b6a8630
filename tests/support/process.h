// Child processes for tests (broker, simulation server, the service itself), started
// with fork/exec and stopped by PID; plus free loopback ports, temporary folders and a
// bounded wait helper. Everything here talks to loopback only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarn::test {

using namespace std::chrono_literals;

// Binds a TCP socket on 127.0.0.1 to `port` (0: any free one) and releases it again; the
// port it got, or -1 when it is taken.
int bind_loopback(int port);
// A free TCP port on 127.0.0.1 (bound once and released, so it is free right now).
int free_port();

// True when a TCP connection to 127.0.0.1:port can be opened.
bool port_open(int port);

// Polls `pred` every `step` until it is true or `timeout` has passed.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = 50ms);

// A fresh folder below the system temp directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return dir; }
    std::filesystem::path operator/(const std::string& name) const { return dir / name; }
    // Writes `text` to `name` in this folder and returns the full path.
    std::filesystem::path write(const std::string& name, const std::string& text) const;

private:
    std::filesystem::path dir;
};

std::string read_file(const std::filesystem::path& path);
// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] with the arguments; standard output and error go to `output`. Started
    // by the main thread, the child gets SIGKILL when the program that started it dies.
    bool start(const std::vector<std::string>& argv, const std::filesystem::path& output);
    // The same with standard error in a file of its own (output() shows standard output).
    bool start(const std::vector<std::string>& argv, const std::filesystem::path& output,
               const std::filesystem::path& error_output);
    pid_t pid() const { return child; }
    bool running();
    void signal(int sig);
    // Waits for the exit; the exit status (or 128 + signal) when it ended in time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL after `grace`; returns the exit status.
    std::optional<int> stop(std::chrono::milliseconds grace = 5s);
    std::string output() const;
    const std::filesystem::path& output_path() const { return out_path; }

private:
    pid_t child = -1;
    std::optional<int> status;
    std::filesystem::path out_path;
};

}  // namespace tarn::test
