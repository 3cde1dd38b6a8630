#!/usr/bin/env bash
# Profiles the service in figure 6's batch row (one port, 10 devices x 1,000 Double
# channels, poll_interval 1, a subscriber taking every value) with perf, and prints where
# its CPU goes: reading (the OPC UA client), conversion (value to payload), queue (the
# hand-over between threads, allocation included), publish (MQTT encoding and the socket),
# the kernel's own time and the rest; each as a share of the samples and in microseconds
# per value (the CPU per value measured without the profiler, divided by those shares).
#
#   bash bench/profile.sh [BUILD_DIR] [text|json] [SECONDS]
#
# BUILD_DIR holds uaferry and tools/uaferry-sim (default build-bench, a Release tree made by
# scripts/bench.sh). Needs perf (Debian's linux-perf) and permission to profile a process of
# this user. Everything runs on 127.0.0.1; every process started is stopped by PID.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
payload=${2:-text}
seconds=${3:-15}
command -v perf >/dev/null || { echo "profile: perf is missing (apt-get install linux-perf)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
broker_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n' "$broker_port" > "$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)

"$build/tools/uaferry-sim" --quiet --bulk 1000 --bulk-ns 2,3,4,5,6,7,8,9,10,11 > "$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do grep -q LISTENING "$work/sim.out" && break; sleep 0.1; done
sim_port=$(awk '/LISTENING/ {print $2; exit}' "$work/sim.out")
[ -n "$sim_port" ] || { echo "profile: the simulation server did not start" >&2; exit 1; }

python3 - "$work/uaferry.json" "$broker_port" "$sim_port" "$payload" <<'EOF'
import json, sys
path, broker, sim, payload = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
connection = {"type": "opc.ua", "name": "bench", "poll_interval": 1, "read_mode": "batch",
              "tcp": {"url": "opc.tcp://127.0.0.1", "port": sim}}
if payload != "text":
    connection["payload"] = payload
doc = {"mqtt": {"url": "127.0.0.1", "port": broker},
       "log": {"is_debug": False, "max_size": 5, "max_files": 2},
       "ports": [{"connection": connection,
                  "parameters": [{"cname": "bulk", "config": {"channels": [
                      {"name": f"b{k}", "value_type": "DOUBLE", "node_id": f"Bulk.{k}"} for k in range(1, 1001)]}}],
                  "devices": [{"sid": d, "name": f"bulk {d}", "cname": "bulk"} for d in range(2, 12)]}]}
json.dump(doc, open(path, "w"))
EOF

mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t '/devices/#' > /dev/null &
pids+=($!)
"$build/uaferry" -c "$work/uaferry.json" -l "$work/uaferry.log" &
service=$!
pids+=("$service")
sleep 10  # session, first passes, steady state

ticks=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The CPU per value is measured first without the profiler, which costs CPU of its own;
# the profile then only says how that CPU divides.
before=$(cpu_of "$service")
sleep "$seconds"
after=$(cpu_of "$service")
values=$((10000 * seconds))
perf record -F 4999 -p "$service" -o "$work/perf.data" -- sleep "$seconds" > /dev/null 2>&1

perf report -i "$work/perf.data" --stdio --no-children --sort dso,sym 2>/dev/null > "$work/report.txt"
[ -n "${PROFILE_REPORT:-}" ] && cp "$work/report.txt" "$PROFILE_REPORT"
python3 - "$work/report.txt" "$before" "$after" "$ticks" "$values" "$payload" <<'EOF'
import re, sys
report, before, after, ticks, values, payload = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
cpu_us = (after - before) / ticks * 1e6 / values
# Where a symbol belongs: the first rule whose pattern matches "dso symbol" wins.
# The kernel's own time (system call entry and exit, interrupts) is "kernel"; the system
# calls a part makes are counted with that part where their name tells (write and send: the
# MQTT side; receive and poll: the OPC UA side).
rules = [
    ("publish", r"mosquitto|PublishPackets|MqttPub|MqttClient|publish_run|Publisher|libssl|\btcp_|\bsock_|__sys_sendto|sendto|sendmsg|libc_write|vfs_write|ksys_write|fdget_pos|ipv4_mtu|ip_|__dev_queue|loopback_xmit|net_rx|__netif|skb|\bsk_"),
    ("read", r"libopen62541|UA_|BatchReader|read_channels|read_id|ReadSession|OpcClient::read|recvfrom|recv|epoll|poll|calloc"),
    ("conversion", r"variant_to_string|value_text|value_json|payload_|fmt::|dtoa|format_|to_chars|snprintf|Format::|grisu|dragon|shown"),
    ("queue", r"SyncQueue|Batch<|msg::|\breuse\b|deque|push_batch|take_all|malloc|free|_int_|operator new|operator delete|memmove|memcpy|__memcpy|cfree|tcache|pthread_mutex|futex|queue_value|add_message|unlink_chunk|_M_mutate|emplace_back"),
    ("kernel", r"\[kernel"),
]
shares = {name: 0.0 for name, _ in rules}
shares["other"] = 0.0
unmatched = {}
for line in open(report):
    m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[[.k]\]\s+(.*)", line)
    if not m:
        continue
    pct, dso, sym = float(m.group(1)), m.group(2), m.group(3).strip()
    key = dso + " " + sym
    for name, pattern in rules:
        if re.search(pattern, key):
            shares[name] += pct
            break
    else:
        shares["other"] += pct
        unmatched[key] = unmatched.get(key, 0) + pct
total = sum(shares.values()) or 1
print(f"Profile of figure 6's batch row ({payload}): {cpu_us:.2f} us of CPU per value over {values} values")
print("| part | share of samples | us per value |")
print("|------|------------------|--------------|")
for name in ["read", "conversion", "queue", "publish", "kernel", "other"]:
    print(f"| {name} | {100 * shares[name] / total:.1f} % | {cpu_us * shares[name] / total:.2f} |")
print("largest of the rest:", ", ".join(f"{k} {v:.1f} %" for k, v in sorted(unmatched.items(), key=lambda kv: -kv[1])[:6]))
EOF
