// Reporting helpers shared by the benchmark programs: the median and spread of repeated
// measurements, nearest-rank percentiles, number texts, tables printed in one piece on
// standard output, and the figures /proc tells about a process (resident memory, CPU
// time, context switches) and about the whole machine (busy share of all cores).
//
// Thread contract: plain functions without shared state, callable from any thread; a
// Table or a MachineMeter is used by one thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tarn::bench {

// ---------------------------------------------------------------------------------------
// Statistics and tables

struct Spread {
    double median = 0, min = 0, max = 0;
    bool valid = false;
};

inline Spread spread_of(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.min = v.front();
    s.max = v.back();
    s.valid = true;
    return s;
}

// Nearest-rank percentile (p in 0..100).
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::max(1.0, std::ceil(p / 100.0 * v.size())));
    return v[std::min(rank, v.size()) - 1];
}

inline std::string num(double v, int precision) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", precision, v);
    return buf;
}

inline std::string show(const Spread& s, int precision) {
    if (!s.valid) return "n/a";
    return num(s.median, precision) + " (" + num(s.min, precision) + "-" + num(s.max, precision) + ")";
}

inline std::string show(const std::vector<double>& runs, int precision) { return show(spread_of(runs), precision); }

class Table {
public:
    Table(std::string title, std::vector<std::string> header) : title(std::move(title)) { rows.push_back(std::move(header)); }
    void add(std::vector<std::string> row) { rows.push_back(std::move(row)); }
    void note(const std::string& text) { notes.push_back(text); }

    void print() const { std::cout << text() << std::flush; }

    // The table as print() shows it.
    std::string text() const {
        std::vector<size_t> width;
        for (const auto& row : rows)
            for (size_t i = 0; i < row.size(); ++i) {
                if (width.size() <= i) width.push_back(0);
                width[i] = std::max(width[i], row[i].size());
            }
        std::ostringstream out;
        out << "\n" << title << "\n";
        for (size_t r = 0; r < rows.size(); ++r) {
            out << "|";
            for (size_t i = 0; i < rows[r].size(); ++i)
                out << " " << rows[r][i] << std::string(width[i] - rows[r][i].size(), ' ') << " |";
            out << "\n";
            if (r == 0) {
                out << "|";
                for (size_t w : width) out << std::string(w + 2, '-') << "|";
                out << "\n";
            }
        }
        for (const auto& n : notes) out << "  " << n << "\n";
        return out.str();
    }

private:
    std::string title;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> notes;
};

// ---------------------------------------------------------------------------------------
// /proc figures of a process

struct ProcFigures {
    double hwm_mib = 0;  // peak resident set (VmHWM)
    double rss_mib = 0;  // current resident set (VmRSS)
    double cpu_s = 0;    // utime + stime
    double waits = 0;        // voluntary context switches of all threads (blocking calls)
    double preemptions = 0;  // involuntary ones (another thread took the core)
    bool ok = false;
};

struct Switches {
    double waits = 0, preemptions = 0;
};

inline Switches thread_switches(const std::filesystem::path& status_file) {
    Switches s;
    std::ifstream status(status_file);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.waits = std::atof(line.c_str() + 24);
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.preemptions = std::atof(line.c_str() + 27);
    }
    return s;
}

// Context switches summed over the threads that exist now.
inline Switches process_switches(pid_t pid) {
    Switches total;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        Switches s = thread_switches(task.path() / "status");
        total.waits += s.waits;
        total.preemptions += s.preemptions;
    }
    return total;
}

// Context switches of the calling thread.
inline Switches own_switches() { return thread_switches("/proc/thread-self/status"); }

// utime + stime of a /proc stat file (a process's or one thread's), in seconds; -1 when
// it cannot be read.
inline double stat_cpu_seconds(const std::filesystem::path& stat_path) {
    std::ifstream stat_file(stat_path);
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The command name may hold blanks; the fields after it are counted from its ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the process's threads whose name starts with `prefix` (those alive now).
inline double threads_cpu_seconds(pid_t pid, const std::string& prefix) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) != 0) continue;
        const double cpu = stat_cpu_seconds(task.path() / "stat");
        if (cpu > 0) total += cpu;
    }
    return total;
}

inline ProcFigures read_proc(pid_t pid) {
    ProcFigures f;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) f.hwm_mib = std::atof(line.c_str() + 6) / 1024.0;
        if (line.rfind("VmRSS:", 0) == 0) f.rss_mib = std::atof(line.c_str() + 6) / 1024.0;
    }
    const double cpu = stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
    if (cpu < 0) return f;
    f.cpu_s = cpu;
    const Switches sw = process_switches(pid);
    f.waits = sw.waits;
    f.preemptions = sw.preemptions;
    f.ok = true;
    return f;
}

// Busy share of the whole machine (all cores, everybody's processes) between two
// readings of /proc/stat: 1.0 means every core was busy all the time.
class MachineMeter {
public:
    MachineMeter() { read(busy0, total0); }
    double busy_share() const {
        double busy = 0, total = 0;
        read(busy, total);
        return total > total0 ? (busy - busy0) / (total - total0) : 0;
    }

private:
    static void read(double& busy, double& total) {
        std::ifstream stat("/proc/stat");
        std::string cpu;
        stat >> cpu;  // the "cpu" line sums all cores
        double v[8] = {};
        for (double& x : v) stat >> x;
        total = 0;
        for (double x : v) total += x;
        busy = total - v[3] - v[4];  // minus idle and iowait
    }
    double busy0 = 0, total0 = 0;
};

}  // namespace tarn::bench
