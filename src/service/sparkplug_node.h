// The service as one Sparkplug B edge node: the MQTT session of the node ("spBv1.0/{group}/
// .../{edge_node}") for the ports whose payload is "sparkplug". Those ports hand their values
// and the start and end of their sessions to the node (opc/sparkplug_metric.h) instead of
// the publisher, and get their commands from it instead of a subscriber of their own.
//
// Story of one node session: take the next bdSeq (kept in the state folder, so a restart
// goes on from it), set the NDEATH carrying it as the will, connect with a clean session,
// subscribe NCMD, DCMD (QoS 1) and, with a primary host, its STATE; once the host is online
// (at once without one) send NBIRTH (seq 0) and a DBIRTH for each device whose port has a
// session, then DDATA with what changed, NDATA with the node's counters when they changed.
// A port's lost session sends DDEATH for its devices, its return their DBIRTH with current
// values. NCMD "Node Control/Rebirth" sends the births again; DCMD metrics go to the port's
// command queue as ordinary commands. The host going offline, the broker going away or a
// stop end the session (an orderly end publishes NDEATH first); the next starts over. With
// a buffer, what changed while the node was not online is kept on disk (mqtt/spool.h) and
// replayed after the next births as historical DDATA, oldest first; without one it is
// dropped and counted. A standby member of an active/standby pair is no edge node: it
// only watches the node's NBIRTH (without a will; it asks the active member for a rebirth
// once it listens), so that at a takeover its first bdSeq is above the one the old active
// member used, whose late NDEATH hosts then ignore.
//
// Thread contract: run_sparkplug_node is the body of one thread per configuration run
// (counted in by start_worker, out by itself). The hub is shared with the port workers:
// they push into its data queue and pop their command queue, each queue locking on its own.
// Ownership: the supervisor owns the hub and the configuration, which outlive the thread.
#pragma once

#include <memory>
#include <vector>

#include "config/opc_config.h"
#include "core/changed_config.h"
#include "core/sync_queue.h"

namespace tarn {

// What the node shares with the ports it speaks for.
struct SparkplugHub {
    SparkplugHub(uint32_t capacity, size_t ports);
    SyncQueue<msg> data;  // values and session marks of the sparkplug ports
    // One command queue per port of the configuration (by index); only sparkplug ports use theirs.
    std::vector<std::unique_ptr<SyncQueue<msg>>> commands;
};

// The node's session until the stop request.
void run_sparkplug_node(const OpcConfig& config, SparkplugHub& hub, std::shared_ptr<ChangedConfig> run_control);

// The bdSeq the node's next connection uses: one more than the last (the larger of the one
// stored in `state_dir` and `last_known`), 255 wrapping to 0, 0 when there is none (-1);
// the new one is stored before it returns. A folder that cannot be written is logged and
// the count goes on in memory.
int next_bdseq(const std::string& state_dir, const SparkplugConfig& config, int last_known);

}  // namespace tarn
