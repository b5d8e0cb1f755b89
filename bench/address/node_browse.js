// The comparison client: a node-opcua session on the same peer browsing the same folder with
// Browse and BrowseNext at 256 references per call. Prints "ready", then for each line read from
// standard input browses once and prints {"count", "calls", "ms"}.
//   node node_browse.js <url> <node id>
"use strict";
const path = require("path");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, BrowseDirection, resolveNodeId } =
  require(path.join(__dirname, "..", "..", "tests", "peer", "node_modules", "node-opcua"));

async function main() {
  const [url, nodeId] = process.argv.slice(2);
  const client = OPCUAClient.create({ securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
                                      endpointMustExist: false, requestedSessionTimeout: 60000 });
  await client.connect(url);
  const session = await client.createSession();
  // The request of our own browse: forward hierarchical references, every class, every field.
  const description = { nodeId: resolveNodeId(nodeId), browseDirection: BrowseDirection.Forward,
                        referenceTypeId: resolveNodeId("i=33"), includeSubtypes: true, nodeClassMask: 0xff,
                        resultMask: 0x7f };
  session.requestedMaxReferencesPerNode = 256;
  let calls = 0;
  const browseOnce = async () => {
    let result = await session.browse(description);
    let count = result.references.length;
    calls = 1;
    while (result.continuationPoint && result.continuationPoint.length !== undefined) {
      result = await session.browseNext(result.continuationPoint, false);
      ++calls;
      count += (result.references || []).length;
    }
    return count;
  };
  await browseOnce();  // warm-up
  process.stdout.write("ready\n");
  const lines = require("readline").createInterface({ input: process.stdin });
  for await (const _ of lines) {
    const t0 = process.hrtime.bigint();
    const count = await browseOnce();
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    process.stdout.write(JSON.stringify({ count, calls, ms }) + "\n");
  }
  await session.close();
  await client.disconnect();
}
main().catch((e) => { console.error(e); process.exit(1); });
