// An independent OPC UA server for the benchmarks (node-opcua): per namespace index of
// the list, N Double variables "Bulk.1".."Bulk.N" with value k for "Bulk.k", the same
// address space as the simulation server's --bulk. Prints "READY <port>" once it listens.
//   node node_bulk_server.js PORT N NS[,NS...]
// node-opcua comes from tests/peers (NODE_PATH points there).
'use strict';
const opcua = require('node-opcua');

async function main() {
  const port = Number(process.argv[2]);
  const count = Number(process.argv[3]);
  const spaces = process.argv[4].split(',').map(Number);
  const server = new opcua.OPCUAServer({
    port,
    hostname: '127.0.0.1',
    securityModes: [opcua.MessageSecurityMode.None],
    securityPolicies: [opcua.SecurityPolicy.None],
    allowAnonymous: true,
    maxConnectionsPerEndpoint: 20,
    serverCapabilities: { maxArrayLength: 1000000, operationLimits: { maxNodesPerRead: 100000 } },
  });
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  const last = Math.max(...spaces);
  const byIndex = new Map();
  for (let i = addressSpace.getNamespaceArray().length; i <= last; ++i) {
    const ns = addressSpace.registerNamespace(`urn:uaferry:bench:${i}`);
    byIndex.set(ns.index, ns);
  }
  for (const index of spaces) {
    const ns = byIndex.get(index);
    if (!ns) throw new Error(`namespace ${index} is taken by the server itself`);
    const folder = ns.addFolder(addressSpace.rootFolder.objects, { browseName: `Bulk${index}` });
    for (let k = 1; k <= count; ++k) {
      ns.addVariable({
        componentOf: folder,
        nodeId: `s=Bulk.${k}`,
        browseName: `Bulk.${k}`,
        dataType: 'Double',
        value: { dataType: opcua.DataType.Double, value: k },
      });
    }
  }
  await server.start();
  process.stdout.write(`READY ${port}\n`);
  process.on('SIGTERM', async () => {
    await server.shutdown(0);
    process.exit(0);
  });
}

main().catch((err) => {
  process.stderr.write(`${err.stack || err}\n`);
  process.exit(1);
});
