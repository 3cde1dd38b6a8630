// An independent MQTT subscriber for the tests (the npm `mqtt` client): subscribes to every
// topic of a broker on 127.0.0.1 and writes one line per message, the topic, a tab and the
// payload in hex, after a line "READY" once the subscription is acknowledged.
//   node mqtt_dump.js PORT [4|5]
'use strict';
const mqtt = require('mqtt');

const port = Number(process.argv[2]);
const version = Number(process.argv[3] || 4);
const client = mqtt.connect({ host: '127.0.0.1', port, protocolVersion: version, reconnectPeriod: 0 });
client.on('connect', () => {
  client.subscribe('#', { qos: 0 }, (err) => {
    if (err) {
      process.stderr.write(`subscribe failed: ${err.message}\n`);
      process.exit(2);
    }
    process.stdout.write('READY\n');
  });
});
client.on('message', (topic, payload) => {
  process.stdout.write(`${topic}\t${payload.toString('hex')}\n`);
});
client.on('error', (err) => {
  process.stderr.write(`mqtt error: ${err.message}\n`);
  process.exit(1);
});
client.on('close', () => process.exit(0));
process.on('SIGTERM', () => client.end(true, () => process.exit(0)));
