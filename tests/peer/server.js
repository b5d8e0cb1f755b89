// The OPC UA server that the integration tests talk to. It listens on 127.0.0.1 only, on a free
// port, and prints "PORT <n>" on standard output once it accepts connections.
//
//   node server.js [--pki <dir>] [--port <n>] [--fast] [--reject-unknown-certificates]
//                  [--browse-continuation-points <n>] [--advertised-host <name>]...
//
// With --browse-continuation-points each session keeps at most n browse continuation points (the
// default: no limit); a Browse beyond them answers BadNoContinuationPoints.
//
// With --advertised-host the server names that host instead of 127.0.0.1 in its endpoint and
// discovery URLs (it still listens on 127.0.0.1 only), as a server behind a forwarded port or in a
// container does; given again, the further names follow as alternate URLs, in their order.
//
// With --reject-unknown-certificates the server refuses client certificates it does not trust yet
// (it keeps them under <pki>/server/rejected) instead of trusting them on first use.
//
// Address space (namespace 1, string ids):
//   Scalar.<Type>, Array.<Type>   one writable variable per built-in type, scalar and one-dimensional
//   Matrix.Double                 a 2 x 3 matrix of Double
//   Status.Bad, Status.Uncertain, Status.GoodOverflow   values carrying those status codes
//   Many                          a folder with 600 variables Many.000 ... Many.599
//   Writable.Int32, Writable.String, Writable.ByteString, Writable.Secure   targets of write tests
//   ReadOnly.Int32                a variable that refuses writes
//   Dynamic.Counter               an UInt32 that counts up every 100 ms
//   Big.ByteString                1 MiB of bytes, so answers span many chunks (writable)
//   Struct.BuildInfo              a structure-typed variable (BuildInfo)
//   Struct.Point                  a value of the server's own structure type VelloraPoint (ns=1;s=VelloraPoint,
//                                 binary encoding ns=1;s=VelloraPoint.Binary): Int32 x, Int32 y = 3, -4
//   Struct.Unknown                a structure value whose encoding id the server does not describe
//   Types.Generated.000 ... 299   more structure types (each with a binary encoding), for type loading
//   Dynamic.Fast                  an UInt32 that counts up every millisecond, only with --fast
//   Objects/Addr                  browse, read, write and decode cases (address_nodes.js)
//   Churn                         2000 fast-changing variables (churn.js)
// Users (for user-name identities): "user1" / "password1", "user2" / "password2".
"use strict";

const net = require("net");
const path = require("path");
const {
  OPCUAServer,
  OPCUACertificateManager,
  SecurityPolicy,
  MessageSecurityMode,
  DataType,
  DataValue,
  Variant,
  VariantArrayType,
  StatusCodes,
  StatusCode,
  NodeId,
  ExpandedNodeId,
  NodeIdType,
  QualifiedName,
  LocalizedText,
  coerceNodeId,
} = require("node-opcua");
const { OpaqueStructure } = require("node-opcua-extension-object");
const { addAddressNodes } = require("./address_nodes");

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

function args(name) {
  return process.argv.flatMap((a, i) => (a === name && i + 1 < process.argv.length ? [process.argv[i + 1]] : []));
}

const USERS = { user1: "password1", user2: "password2" };

// A peer can play another server: --application-uri <uri> gives it another application URI (its
// certificate is made with it), and --password-log <file> appends every user name and password
// offered to it as a line "user:password", so a test can show that none reached it.
const APPLICATION_URI = arg("--application-uri", "urn:vellora:peer");
const PASSWORD_LOG = arg("--password-log", "");
function isValidUser(user, password) {
  if (PASSWORD_LOG) require("fs").appendFileSync(PASSWORD_LOG, `${user}:${password}\n`);
  return Object.prototype.hasOwnProperty.call(USERS, user) && USERS[user] === password;
}

// One sample value per built-in type (scalar) and a short array of them.
function samples(addressSpace) {
  const d = new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678));
  return [
    ["Boolean", DataType.Boolean, true, [true, false, true]],
    ["SByte", DataType.SByte, -128, [-128, 0, 127]],
    ["Byte", DataType.Byte, 255, [0, 1, 255]],
    ["Int16", DataType.Int16, -32768, [-32768, 0, 32767]],
    ["UInt16", DataType.UInt16, 65535, [0, 1, 65535]],
    ["Int32", DataType.Int32, -2147483648, [-2147483648, 0, 2147483647]],
    ["UInt32", DataType.UInt32, 4294967295, [0, 1, 4294967295]],
    ["Int64", DataType.Int64, [0x80000000, 0], [[0x80000000, 0], [0, 0], [0x7fffffff, 0xffffffff]]],
    ["UInt64", DataType.UInt64, [0xffffffff, 0xffffffff], [[0, 0], [0, 1], [0xffffffff, 0xffffffff]]],
    ["Float", DataType.Float, 1.5, [0.5, -1.25, 3.0]],
    ["Double", DataType.Double, 3.141592653589793, [1.0e300, -2.5, 0.0]],
    ["String", DataType.String, "Grüße, Welt", ["a", "", "ö"]],
    ["DateTime", DataType.DateTime, d, [d, new Date(Date.UTC(2000, 0, 1))]],
    ["Guid", DataType.Guid, "72962B91-FA75-4AE6-8D28-B404DC7DAF63", ["72962B91-FA75-4AE6-8D28-B404DC7DAF63"]],
    ["ByteString", DataType.ByteString, Buffer.from([0, 1, 2, 253, 254, 255]), [Buffer.from([1, 2]), Buffer.alloc(0)]],
    ["XmlElement", DataType.XmlElement, "<a>b</a>", ["<x/>", "<y/>"]],
    ["NodeId", DataType.NodeId, coerceNodeId("ns=1;s=Scalar.Int32"), [coerceNodeId("i=85"), coerceNodeId("ns=1;i=7")]],
    [
      "ExpandedNodeId",
      DataType.ExpandedNodeId,
      new ExpandedNodeId(NodeIdType.NUMERIC, 85, 0, "urn:vellora:test", 2),
      [new ExpandedNodeId(NodeIdType.NUMERIC, 84, 0), new ExpandedNodeId(NodeIdType.NUMERIC, 85, 0)],
    ],
    ["StatusCode", DataType.StatusCode, StatusCodes.BadNodeIdUnknown, [StatusCodes.Good, StatusCodes.BadTimeout]],
    ["QualifiedName", DataType.QualifiedName, new QualifiedName({ namespaceIndex: 1, name: "Name" }), [new QualifiedName({ name: "A" })]],
    [
      "LocalizedText",
      DataType.LocalizedText,
      new LocalizedText({ locale: "en-US", text: "Hello" }),
      [new LocalizedText({ text: "x" }), new LocalizedText({ locale: "de", text: "y" })],
    ],
    [
      "ExtensionObject",
      DataType.ExtensionObject,
      addressSpace.constructExtensionObject(coerceNodeId("i=884"), { low: -1.5, high: 2.5 }), // Range
      null,
    ],
    ["DataValue", DataType.DataValue, new DataValue({ value: new Variant({ dataType: DataType.Int32, value: 7 }) }), null],
    ["Variant", DataType.Variant, null, [new Variant({ dataType: DataType.Int32, value: 1 }), new Variant({ dataType: DataType.String, value: "s" })]],
    ["DiagnosticInfo", DataType.DiagnosticInfo, null, null],
  ];
}

function buildAddressSpace(server) {
  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.getOwnNamespace();
  const objects = addressSpace.rootFolder.objects;
  const root = ns.addFolder(objects, { browseName: "Vellora", nodeId: "s=Vellora" });

  const add = (parent, id, dataTypeName, variant, opts = {}) => {
    let current = variant;
    const v = ns.addVariable({
      componentOf: parent,
      browseName: id,
      nodeId: `s=${id}`,
      dataType: dataTypeName,
      valueRank: variant.arrayType === VariantArrayType.Scalar ? -1 : variant.arrayType === VariantArrayType.Matrix ? 2 : 1,
      accessLevel: opts.readOnly ? "CurrentRead" : "CurrentRead | CurrentWrite",
      userAccessLevel: opts.readOnly ? "CurrentRead" : "CurrentRead | CurrentWrite",
      minimumSamplingInterval: opts.samplingInterval || 0,
    });
    v.setValueFromSource(current);
    return v;
  };

  let sampleList;
  try {
    sampleList = samples(addressSpace);
  } catch (e) {
    console.error("samples:", e.message);
    throw e;
  }

  // Two built-in types have no data type node of their own name.
  const typeNode = (name) => ({ ExtensionObject: "Structure", Variant: "BaseDataType" })[name] || name;

  const scalars = ns.addFolder(root, { browseName: "Scalar", nodeId: "s=Scalar" });
  const arrays = ns.addFolder(root, { browseName: "Array", nodeId: "s=Array" });
  for (const [name, dataType, scalar, array] of sampleList) {
    if (scalar !== null) {
      try {
        add(scalars, `Scalar.${name}`, typeNode(name), new Variant({ dataType, arrayType: VariantArrayType.Scalar, value: scalar }));
      } catch (e) {
        console.error(`Scalar.${name} left out: ${e.message}`);
      }
    }
    if (array !== null) {
      try {
        add(arrays, `Array.${name}`, typeNode(name), new Variant({ dataType, arrayType: VariantArrayType.Array, value: array }));
      } catch (e) {
        console.error(`Array.${name} left out: ${e.message}`);
      }
    }
  }

  add(root, "Matrix.Double", "Double", new Variant({
    dataType: DataType.Double,
    arrayType: VariantArrayType.Matrix,
    dimensions: [2, 3],
    value: [1, 2, 3, 4, 5, 6],
  }));

  const statusVar = (id, status) => {
    ns.addVariable({
      componentOf: root,
      browseName: id,
      nodeId: `s=${id}`,
      dataType: "Double",
      minimumSamplingInterval: 1000,
      value: {
        timestamped_get: () =>
          new DataValue({
            value: new Variant({ dataType: DataType.Double, value: 12.5 }),
            statusCode: status,
            sourceTimestamp: new Date(Date.UTC(2024, 0, 2, 3, 4, 5)),
            serverTimestamp: new Date(),
          }),
      },
    });
  };
  statusVar("Status.Bad", StatusCodes.BadSensorFailure);
  statusVar("Status.Uncertain", StatusCodes.UncertainLastUsableValue);
  statusVar("Status.GoodOverflow", StatusCode.makeStatusCode(StatusCodes.Good, "Overflow"));

  const many = ns.addFolder(root, { browseName: "Many", nodeId: "s=Many" });
  for (let i = 0; i < 600; ++i) {
    const id = `Many.${String(i).padStart(3, "0")}`;
    ns.addVariable({
      componentOf: many,
      browseName: id,
      nodeId: `s=${id}`,
      dataType: "UInt32",
      value: new Variant({ dataType: DataType.UInt32, value: i }),
    });
  }

  require("./churn").addChurn(ns, root);

  // Targets of the write tests, apart from the values other tests read.
  add(root, "Writable.Int32", "Int32", new Variant({ dataType: DataType.Int32, value: 0 }));
  add(root, "Writable.String", "String", new Variant({ dataType: DataType.String, value: "" }));
  add(root, "Writable.ByteString", "ByteString", new Variant({ dataType: DataType.ByteString, value: Buffer.alloc(0) }));
  add(root, "Writable.Secure", "ByteString", new Variant({ dataType: DataType.ByteString, value: Buffer.alloc(0) }));

  add(root, "ReadOnly.Int32", "Int32", new Variant({ dataType: DataType.Int32, value: 42 }), { readOnly: true });

  const counter = add(root, "Dynamic.Counter", "UInt32", new Variant({ dataType: DataType.UInt32, value: 0 }), {
    samplingInterval: 100,
  });
  let n = 0;
  const timer = setInterval(() => {
    n = (n + 1) >>> 0;
    counter.setValueFromSource(new Variant({ dataType: DataType.UInt32, value: n }));
  }, 100);
  timer.unref();

  const big = Buffer.alloc(1024 * 1024);
  for (let i = 0; i < big.length; ++i) big[i] = i & 0xff;
  add(root, "Big.ByteString", "ByteString", new Variant({ dataType: DataType.ByteString, value: big }));

  try {
    const buildInfo = addressSpace.constructExtensionObject(coerceNodeId("i=338"), {
      productUri: "urn:vellora:peer",
      manufacturerName: "Vellora tests",
      productName: "Peer",
      softwareVersion: "1.0",
      buildNumber: "7",
      buildDate: new Date(Date.UTC(2024, 0, 1)),
    });
    add(root, "Struct.BuildInfo", "BuildInfo", new Variant({ dataType: DataType.ExtensionObject, value: buildInfo }));
  } catch (e) {
    console.error(`Struct.BuildInfo left out: ${e.message}`);
  }
}

// Structure types of the server's own, with their binary encoding nodes, and values of them whose
// bodies the server passes on as opaque bytes.
function addStructureTypes(addressSpace, fast) {
  const ns = addressSpace.getOwnNamespace();
  const root = addressSpace.findNode("ns=1;s=Vellora");
  const structureType = (name) => {
    const t = ns.createDataType({ browseName: name, nodeId: `s=${name}`, isAbstract: false, subtypeOf: "Structure" });
    const enc = ns.addObject({ browseName: { name: "Default Binary", namespaceIndex: 0 }, nodeId: `s=${name}.Binary`,
                               typeDefinition: "DataTypeEncodingType" });
    t.addReference({ referenceType: "HasEncoding", isForward: true, nodeId: enc.nodeId });
    return t;
  };
  structureType("VelloraPoint");
  for (let i = 0; i < 300; ++i) structureType(`Types.Generated.${String(i).padStart(3, "0")}`);

  const body = Buffer.alloc(8);
  body.writeInt32LE(3, 0);
  body.writeInt32LE(-4, 4);
  // The server copies a value as `new value.constructor(value)`; keep id and bytes through that.
  class Opaque extends OpaqueStructure {
    constructor(a, b) {
      if (a instanceof OpaqueStructure) super(a.nodeId, a.buffer);
      else super(a, b);
    }
  }
  const opaque = (id, bytes) => new Variant({ dataType: DataType.ExtensionObject, value: new Opaque(coerceNodeId(id), bytes) });
  // A getter hands the opaque value out as it is; setting it would make the server look for a
  // constructor of the type.
  const structVar = (id, dataType, value) =>
    ns.addVariable({ componentOf: root, browseName: id, nodeId: `s=${id}`, dataType, accessLevel: "CurrentRead",
                     userAccessLevel: "CurrentRead", minimumSamplingInterval: 1000, value: { get: () => value } });
  structVar("Struct.Point", "ns=1;s=VelloraPoint", opaque("ns=1;s=VelloraPoint.Binary", body));
  structVar("Struct.Unknown", "Structure", opaque("ns=1;s=NoSuchEncoding", Buffer.from([1, 2, 3, 0, 255, 254, 7])));

  if (fast) {
    const v = ns.addVariable({ componentOf: root, browseName: "Dynamic.Fast", nodeId: "s=Dynamic.Fast", dataType: "UInt32",
                               minimumSamplingInterval: 0 });
    let n = 0;
    v.setValueFromSource(new Variant({ dataType: DataType.UInt32, value: 0 }));
    const timer = setInterval(() => {
      n = (n + 1) >>> 0;
      v.setValueFromSource(new Variant({ dataType: DataType.UInt32, value: n }));
    }, 1);
    timer.unref();
  }
}

async function main() {
  const pkiRoot = path.resolve(arg("--pki", path.join(__dirname, "pki")));
  const port = Number(arg("--port", 0)) || (await freePort());

  const serverCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pkiRoot, "server"),
    automaticallyAcceptUnknownCertificate: !process.argv.includes("--reject-unknown-certificates"),
  });
  const userCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pkiRoot, "user"),
    automaticallyAcceptUnknownCertificate: true,
  });

  const server = new OPCUAServer({
    port,
    host: "127.0.0.1",
    hostname: args("--advertised-host")[0] ?? "127.0.0.1",
    alternateHostname: args("--advertised-host").slice(1),
    serverCertificateManager,
    userCertificateManager,
    securityPolicies: [
      SecurityPolicy.None,
      SecurityPolicy.Basic128Rsa15,
      SecurityPolicy.Basic256,
      SecurityPolicy.Basic256Sha256,
      SecurityPolicy.Aes128_Sha256_RsaOaep,
      SecurityPolicy.Aes256_Sha256_RsaPss,
    ],
    securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
    allowAnonymous: true,
    userManager: { isValidUser },
    buildInfo: { productName: "Vellora test peer", productUri: "urn:vellora:peer" },
    serverInfo: { applicationUri: APPLICATION_URI, productUri: "urn:vellora:peer" },
    maxConnectionsPerEndpoint: 100,
    serverCapabilities: {
      maxSessions: 100,
      maxBrowseContinuationPoints: Number(arg("--browse-continuation-points", 0)),
    },
  });

  await server.initialize();
  buildAddressSpace(server);
  addStructureTypes(server.engine.addressSpace, process.argv.includes("--fast"));
  addAddressNodes(server);
  require("./page_nodes").addPageNodes(server.engine.addressSpace);
  await server.start();
  process.stdout.write(`PORT ${port}\n`);

  const stop = async () => {
    try {
      await server.shutdown(0);
    } finally {
      process.exit(0);
    }
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
