// `uaferry -t -c FILE`: loads and checks a configuration file without connecting anywhere
// and without writing a log. Prints the model (ports, devices, channels), every value
// topic and command topic on a line of its own, and every problem as a line starting with
// "error:" or "warning:".
//
// Errors: whatever makes the loader give up or drop a port, device or channel (its own
// error lines), duplicate topics, TLS and security files that cannot be read. Warnings:
// parameter sets no device uses, ports that share a server and a namespace, a
// poll_interval above a day, a trust folder that does not exist.
//
// Thread contract: runs on the main thread before anything else; it replaces the default
// logger while it runs.
#pragma once

#include <ostream>
#include <string>

namespace tarn {

// 1 when an error was found, 0 otherwise. With `live` (-T) every enabled port's channels
// are then checked against its server as well (live_check.h); still no log file and
// nothing to MQTT.
int check_configuration(const std::string& path, std::ostream& out, bool live = false);

}  // namespace tarn
