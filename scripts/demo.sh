#!/usr/bin/env bash
# Demo: sets the machine up, builds uaferry, starts a local mosquitto and the OPC UA
# simulation server on free loopback ports with a small plant, writes the matching
# configuration into a temporary folder, runs `uaferry -v` on it and shows the MQTT
# traffic. Ctrl-C stops everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target uaferry uaferry-sim

work=$(mktemp -d -t uaferry-demo.XXXXXX)
pids=()
cleanup() {
  trap - INT TERM EXIT
  echo
  echo "demo: stopping"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup INT TERM EXIT

# A loopback port nobody answers on (the broker needs one given; the simulators pick their own).
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

broker_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" > "$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)

# Two servers, each with the default variable set of the simulator in namespaces 2 to 4;
# the line's counter changes every second.
sim_ports=()
for i in 1 2; do
  "$root/build/tools/uaferry-sim" --port 0 --quiet --change-ms 1000 >"$work/sim$i.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    port=$(awk '/^LISTENING/ {print $2; exit}' "$work/sim$i.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "demo: simulation server $i did not start"; cat "$work/sim$i.out"; exit 1; }
  sim_ports+=("$port")
done

cat >"$work/uaferry.json" <<JSON
{
  "mqtt": {"url": "127.0.0.1", "port": $broker_port},
  "log": {"is_debug": false, "max_size": 5, "max_files": 3},
  "instance": "demo",
  "status": {},
  "ports": [
    {
      "connection": {"type": "opc.ua", "name": "boiler house", "poll_interval": 2,
                     "tcp": {"url": "opc.tcp://127.0.0.1", "port": ${sim_ports[0]}}},
      "parameters": [
        {"cname": "boiler", "config": {"channels": [
          {"name": "running", "value_type": "BOOL", "node_id": "Bool"},
          {"name": "temp", "value_type": "FLOAT", "node_id": "Float"},
          {"name": "pressure", "value_type": "DOUBLE", "node_id": "Double"},
          {"name": "setpoint", "value_type": "INT16", "node_id": "Int16"},
          {"name": "hours", "value_type": "UINT32", "node_id": "Counter"},
          {"name": "serial", "value_type": "STRING", "node_id": "Text"},
          {"name": "serviced", "value_type": "STRING", "node_id": "DateTime"},
          {"name": "firmware", "value_type": "INT32", "node_id": "ReadOnly", "read_only": true}
        ]}},
        {"cname": "pump", "config": {"channels": [
          {"name": "speed", "value_type": "UINT16", "node_id": "UInt16"},
          {"name": "stage2", "value_type": "INT32", "node_id": "Int32Array[2]"},
          {"name": "total", "value_type": "UINT64", "node_id": "UInt64"},
          {"name": "offset", "value_type": "INT8", "node_id": "SByte"}
        ]}}
      ],
      "devices": [
        {"sid": 2, "name": "boiler A", "cname": "boiler"},
        {"sid": 3, "name": "pump A", "cname": "pump"},
        {"sid": 4, "name": "pump B", "cname": "pump"}
      ]
    },
    {
      "connection": {"type": "opc.ua", "name": "line 2", "poll_interval": 5, "read_mode": "batch",
                     "tcp": {"url": "opc.tcp://127.0.0.1", "port": ${sim_ports[1]}}},
      "parameters": [
        {"cname": "press", "config": {"channels": [
          {"name": "force", "value_type": "DOUBLE", "node_id": "Double"},
          {"name": "strokes", "value_type": "INT64", "node_id": "Int64"},
          {"name": "small", "value_type": "UINT8", "node_id": "Byte"}
        ]}}
      ],
      "devices": [{"sid": 2, "name": "press 1", "cname": "press"}]
    }
  ]
}
JSON

"$root/build/uaferry" -v -c "$work/uaferry.json" -l "$work/uaferry.log" &
pids+=($!)

cat <<EOF

demo: broker 127.0.0.1:$broker_port, OPC UA servers opc.tcp://127.0.0.1:${sim_ports[0]} and :${sim_ports[1]}
demo: configuration $work/uaferry.json, log $work/uaferry.log
demo: send a command from another terminal, for example
        mosquitto_pub -h 127.0.0.1 -p $broker_port -t /devices/boiler_2/controls/setpoint/on -m 42
        mosquitto_pub -h 127.0.0.1 -p $broker_port -t /devices/pump_3/controls/stage2/on -m 7
demo: health of the bridge: /uaferry/demo/online, /uaferry/demo/ports/.../connected, /uaferry/demo/stats
demo: MQTT traffic follows (Ctrl-C stops everything)

EOF
mosquitto_sub -h 127.0.0.1 -p "$broker_port" -v -t '/devices/#' -t '/uaferry/#' &
pids+=($!)
wait
