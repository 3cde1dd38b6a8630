// The command line of every benchmark program, and one figure picked out of its runs.
//
// A program declares each option once on an OptionReader: its name, where its value goes
// and what the value may be. The reader takes "--name value" pairs and flags (no value);
// -h or --help prints the usage on standard output and ends the program with status 0, a
// wrong argument is named on standard error with the usage and ends it with status 2.
//
// Thread contract: used by the main thread before the program starts anything else.
#pragma once

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace tarn::bench {

// The whole of `text` as a number; false for an empty text or anything after the number.
inline bool read_number(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end != text.c_str() && *end == '\0';
}

// Lower bound of an option that must be above zero.
constexpr double kAboveZero = std::numeric_limits<double>::min();

class OptionReader {
public:
    using Take = std::function<bool(const std::string&)>;

    // `usage`: the whole text -h prints, ending in a newline.
    explicit OptionReader(std::string usage) : usage(std::move(usage)) {}

    // A number from `min` to `max`; whole numbers only where `to` is an integer.
    template <class T>
    OptionReader& number(const std::string& name, T& to, double min,
                         double max = std::numeric_limits<double>::max()) {
        return option(name, [&to, min, max](const std::string& text) {
            double v = 0;
            if (!read_number(text, v) || v < min || v > max) return false;
            if (std::is_integral_v<T> && v != std::floor(v)) return false;
            to = static_cast<T>(v);
            return true;
        });
    }
    // Any text.
    OptionReader& text(const std::string& name, std::string& to) {
        return option(name, [&to](const std::string& text) {
            to = text;
            return true;
        });
    }
    // A figure number from `first` to `last`, repeatable; `to` collects them.
    OptionReader& figures(std::set<int>& to, int first, int last) {
        return option("--figure", [&to, first, last](const std::string& text) {
            double v = 0;
            if (!read_number(text, v) || v < first || v > last || v != std::floor(v)) return false;
            to.insert(static_cast<int>(v));
            return true;
        });
    }
    // An option whose value `take` reads; false from it: a wrong value.
    OptionReader& option(const std::string& name, Take take) {
        takes[name] = std::move(take);
        return *this;
    }
    // A flag without a value.
    OptionReader& flag(const std::string& name, bool& to) {
        flags[name] = &to;
        return *this;
    }

    // Reads the arguments and, when they are right, runs `body`: its status, 0 after -h, or
    // 2 after a wrong argument.
    int run(int argc, char** argv, const std::function<int()>& body) const {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "-h" || arg == "--help") {
                std::cout << usage;
                return 0;
            }
            if (const auto flag = flags.find(arg); flag != flags.end()) {
                *flag->second = true;
                continue;
            }
            const auto take = takes.find(arg);
            if (take == takes.end() || i + 1 >= argc || !take->second(argv[i + 1])) {
                std::cerr << (take == takes.end() ? "unknown option " + arg
                                                  : i + 1 >= argc ? arg + " needs a value"
                                                                  : "wrong value for " + arg + ": " + argv[i + 1])
                          << "\n"
                          << usage;
                return 2;
            }
            ++i;
        }
        return body();
    }

private:
    const std::string usage;
    std::map<std::string, Take> takes;
    std::map<std::string, bool*> flags;
};

// The options of the programs that measure numbered figures (service_bench, modes_bench).
struct FigureOptions {
    std::set<int> figures;  // none given: every figure of the program
    int runs = 3;
    double window_s = 0;
};

// A reader of the options every figure program takes: --figure from `first` to `last`,
// --runs, --window and --service (the binary to measure, into `service`).
inline OptionReader figure_options(std::string usage, FigureOptions& opt, int first, int last, std::string& service) {
    OptionReader reader(std::move(usage));
    reader.figures(opt.figures, first, last)
        .number("--runs", opt.runs, 1)
        .number("--window", opt.window_s, kAboveZero)
        .text("--service", service);
    return reader;
}

// One figure of every run that worked (its `ok`), in run order: for show() and spread_of().
template <class Run, class Get>
std::vector<double> field_of(const std::vector<Run>& runs, Get get) {
    std::vector<double> v;
    for (const auto& r : runs)
        if (r.ok) v.push_back(get(r));
    return v;
}

}  // namespace tarn::bench
