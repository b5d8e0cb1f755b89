// The comparison client of the walk benchmark: a node-opcua session on the same peer walking the
// same tree with the driver's browse (forward hierarchical references, every class and field,
// BrowseNext until done), one browse per node, `inFlight` browses at a time. Prints "ready", then
// for each line read from standard input walks once and prints {"nodes", "browses", "ms"}.
//   node node_walk.js <url> <root node id> <in flight>
"use strict";
// node-opcua's own warnings go to standard error: standard output carries only the figures.
console.log = console.error;
const path = require("path");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, BrowseDirection, resolveNodeId } =
  require(path.join(__dirname, "..", "..", "tests", "peer", "node_modules", "node-opcua"));

async function main() {
  const [url, rootId, inFlightText] = process.argv.slice(2);
  const inFlight = Number(inFlightText);
  const client = OPCUAClient.create({ securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
                                      endpointMustExist: false, requestedSessionTimeout: 60000 });
  await client.connect(url);
  const session = await client.createSession();
  session.requestedMaxReferencesPerNode = 1000;
  const browseOne = async (nodeId) => {
    let result = await session.browse({ nodeId, browseDirection: BrowseDirection.Forward,
                                        referenceTypeId: resolveNodeId("i=33"), includeSubtypes: true,
                                        nodeClassMask: 0xff, resultMask: 0x7f });
    let refs = result.references || [];
    while (result.continuationPoint && result.continuationPoint.length) {
      result = await session.browseNext(result.continuationPoint, false);
      refs = refs.concat(result.references || []);
    }
    return refs;
  };
  const walk = () => new Promise((resolve, reject) => {
    const seen = new Set([rootId]);
    const queue = [resolveNodeId(rootId)];
    let active = 0;
    let browses = 0;
    const pump = () => {
      while (active < inFlight && queue.length) {
        const node = queue.shift();
        ++active;
        ++browses;
        browseOne(node).then((refs) => {
          --active;
          for (const r of refs) {
            const id = r.nodeId.toString();
            if (!seen.has(id)) {
              seen.add(id);
              queue.push(r.nodeId);
            }
          }
          if (!active && !queue.length) resolve({ nodes: seen.size, browses });
          else pump();
        }, reject);
      }
    };
    pump();
  });
  await walk();  // warm-up
  process.stdout.write("ready\n");
  const lines = require("readline").createInterface({ input: process.stdin });
  for await (const _ of lines) {
    const t0 = process.hrtime.bigint();
    const r = await walk();
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    process.stdout.write(JSON.stringify({ ...r, ms }) + "\n");
  }
  await session.close();
  await client.disconnect();
}
main().catch((e) => { console.error(e); process.exit(1); });
