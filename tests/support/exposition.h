// Reading the Prometheus text format back in tests: the samples of a scrape by their name
// with labels, as the service wrote them ("uaferry_port_connected{port=\"sim\"}").
#pragma once

#include <map>
#include <string>

#include "support/process.h"

namespace tarn::test {

// "name{labels}" -> value of every sample line; comment lines are skipped.
inline std::map<std::string, double> exposition_samples(const std::string& text) {
    std::map<std::string, double> out;
    for (const auto& line : lines_of(text)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

}  // namespace tarn::test
