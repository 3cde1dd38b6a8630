// What `uaferry -t` says about the Sparkplug B edge node: its ids and where bdSeq is kept,
// and for each port that speaks through it, every device id with its topics and each
// metric's alias and datatype.
//
// Pure functions of the loaded configuration; callable from any thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "config/opc_config.h"

namespace tarn {

// The node's lines (nothing without a "sparkplug" object).
void print_sparkplug_node(const OpcConfig& config, std::ostream& out);

// The lines of port `index`'s devices and metrics, in place of their value topics; what
// the file sets there that has no effect goes to `warnings`.
void print_sparkplug_devices(const OpcConfig& config, size_t index, std::ostream& out,
                             std::vector<std::string>& warnings);

}  // namespace tarn
