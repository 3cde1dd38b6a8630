// The start of every MQTT client id of a gateway ("{prefix}_pub", "{prefix}_opc_1", ...).
//
// A broker keeps one connection per client id and drops the older one when a second comes,
// so two gateways whose ids match push each other off the broker in turn. With an
// "instance" the file names the gateway and the prefix is that name. Without one the prefix
// is made of the host name and the configuration file's path: gateways on two hosts, or
// with two files on one host, differ; the same file on the same host (a restart) keeps its
// id, which a persistent session (command_qos 1) needs to find its commands again.
//
// Plain functions; safe on any thread.
#pragma once

#include <string>

namespace tarn {

// The longest host part of a made-up prefix; the whole id then stays below 50 characters.
inline constexpr size_t client_id_host_limit = 24;

// `instance` when it is not empty; otherwise "{host}-{8 hex digits}": the host name up to
// its first ".", with only letters, digits and "-" kept and at most client_id_host_limit of
// them ("uaferry" when none is left), and the 32-bit FNV-1a hash of `config_path` in
// lower-case hex (the same on every run and every build, unlike std::hash).
std::string client_id_prefix(const std::string& instance, const std::string& host, const std::string& config_path);

// The same for this machine: its host name, and `config_path` made absolute with symbolic
// links resolved as far as the path exists, so two ways of naming one file agree.
std::string local_client_id_prefix(const std::string& instance, const std::string& config_path);

}  // namespace tarn
