// The port worker: the thread of one configured OPC UA server, which joins the port's
// OPC UA client (session, read mode, command writes) with the port's MQTT command
// subscriber. See port_worker.cpp for the story of one worker.
//
// Thread contract: run_port_worker is the body of one thread per port; the supervisor
// counts the worker in (add_worker) before it starts, and the worker counts itself out
// (remove_worker) when it ends. Ownership: the port, the MQTT settings and the outgoing
// queue are borrowed and must outlive the call; the run-control object is shared.
#pragma once

#include <memory>
#include <string>

#include "config/opc_config.h"
#include "config/settings.h"
#include "core/changed_config.h"
#include "core/sync_queue.h"

namespace tarn {

// Brings the port's session up, then cycles through command writes, reads and reconnects
// until a stop request, and returns when the worker is done (counted out). `id` numbers
// the port from 1; `client_prefix` begins the MQTT client id of the command subscriber;
// `pki_dir` holds the service's certificates. Never throws: a failure is logged and ends
// the worker.
// `node_commands`: the port speaks through the Sparkplug edge node, which hands it its
// commands there (no command subscriber of its own); null otherwise.
void run_port_worker(const OpcPort& port, const MqttConfig& mqtt, SyncQueue<msg>& outgoing,
                     std::shared_ptr<ChangedConfig> run_control, unsigned int id,
                     const std::string& client_prefix = std::string(), const std::string& pki_dir = default_pki_dir,
                     SyncQueue<msg>* node_commands = nullptr);

}  // namespace tarn
