// Address-space content for the browse, read, write and decode commands, under Objects/Addr
// (namespace 1, string ids):
//   Addr.Big                   a folder of 2000 writable UInt32 variables Addr.Big.0000 ... 1999
//   Addr.Method                a Method node
//   Addr.W.<Type>              a writable scalar of each of the fifteen writable built-in types
//   Addr.Ranges                an array of three Range structures; Addr.BuildInfos one BuildInfo
//   Addr.Holey                 an array of Range, Range and an extension object without a body
//   Addr.NoStructs             an empty array of extension objects; Addr.Int32s an Int32 array
//   Addr.Motor                 a value of the server's type AddrMotor, described only by its
//                              DataTypeDefinition: String, Duration, an enumeration, UtcTime, Range,
//                              a String array, a nested AddrPoint (Int32 x, y) and an Int32
//   Addr.Odd                   AddrOdd: Int32, a field of a type nobody describes, Int32
//   Addr.Optional              AddrOptional: Int32 and two optional fields, the first left out
//   Addr.Wide, Addr.Wide.Over  400 and 1001 empty bodies of AddrWide, a structure of 1000 Int32s
//   Addr.Heavy/Addr.Bag        AddrBag: an Int32 and an array of 50,000 structures of a type with
//                              a 1,008-character name and one Byte field: a small body, a long answer
//   Addr.Heavy/Addr.LongText   AddrLongText: a String field of 48 MiB and an Int32 (made on the first
//                              read)
//   Addr.Large.<Type>          51,200 empty LocalizedTexts or DiagnosticInfos (one byte each)
//   Addr.Std.<Type>            a structure of namespace 0 as an encoded body: Argument (two),
//                              EUInformation, EnumValueType, ServerStatusDataType, ComplexNumberType,
//                              XVType, RationalNumber, ThreeDVector
// The server also announces operation limits: 1000 nodes per Read and per Write.
"use strict";

const { DataType, DiagnosticInfo, LocalizedText, Variant, VariantArrayType, coerceNodeId } = require("node-opcua");
const { OpaqueStructure } = require("node-opcua-extension-object");

// The server copies a value as `new value.constructor(value)`; keep id and bytes through that.
class Opaque extends OpaqueStructure {
  constructor(a, b) {
    if (a instanceof OpaqueStructure) super(a.nodeId, a.buffer);
    else super(a, b);
  }
}

// Little-endian writers for hand-made structure bodies.
const int32 = (v) => { const b = Buffer.alloc(4); b.writeInt32LE(v); return b; };
const uint32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
const double = (v) => { const b = Buffer.alloc(8); b.writeDoubleLE(v); return b; };
const str = (s) => { const t = Buffer.from(s, "utf8"); return Buffer.concat([int32(t.length), t]); };
const int64 = (v) => { const b = Buffer.alloc(8); b.writeBigInt64LE(BigInt(v)); return b; };
const float = (v) => { const b = Buffer.alloc(4); b.writeFloatLE(v); return b; };
const text = (t) => Buffer.concat([Buffer.from([2]), str(t)]);  // a LocalizedText without locale
const dateTime = (ms) => { const b = Buffer.alloc(8); b.writeBigInt64LE((BigInt(ms) + 11644473600000n) * 10000n); return b; };

function addAddressNodes(server) {
  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.getOwnNamespace();
  const root = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Addr", nodeId: "s=Addr" });

  const variable = (parent, id, dataType, variant, readOnly = false) => {
    const v = ns.addVariable({
      componentOf: parent, browseName: id, nodeId: `s=${id}`, dataType,
      valueRank: variant.arrayType === VariantArrayType.Scalar ? -1 : 1,
      accessLevel: readOnly ? "CurrentRead" : "CurrentRead | CurrentWrite",
      userAccessLevel: readOnly ? "CurrentRead" : "CurrentRead | CurrentWrite",
    });
    v.setValueFromSource(variant);
    return v;
  };

  const big = ns.addFolder(root, { browseName: "Addr.Big", nodeId: "s=Addr.Big" });
  for (let i = 0; i < 2000; ++i) {
    const id = `Addr.Big.${String(i).padStart(4, "0")}`;
    variable(big, id, "UInt32", new Variant({ dataType: DataType.UInt32, value: i }));
  }

  const method = ns.addMethod(root, { browseName: "Addr.Method", nodeId: "s=Addr.Method" });
  method.bindMethod((inputArguments, context, callback) => callback(null, { statusCode: 0, outputArguments: [] }));

  const writable = [
    ["Boolean", DataType.Boolean, false], ["SByte", DataType.SByte, 0], ["Byte", DataType.Byte, 0],
    ["Int16", DataType.Int16, 0], ["UInt16", DataType.UInt16, 0], ["Int32", DataType.Int32, 0],
    ["UInt32", DataType.UInt32, 0], ["Int64", DataType.Int64, [0, 0]], ["UInt64", DataType.UInt64, [0, 0]],
    ["Float", DataType.Float, 0], ["Double", DataType.Double, 0], ["String", DataType.String, ""],
    ["DateTime", DataType.DateTime, new Date(0)], ["Guid", DataType.Guid, "00000000-0000-0000-0000-000000000000"],
    ["ByteString", DataType.ByteString, Buffer.alloc(0)],
  ];
  for (const [name, dataType, value] of writable)
    variable(root, `Addr.W.${name}`, name, new Variant({ dataType, arrayType: VariantArrayType.Scalar, value }));

  const range = (low, high) => addressSpace.constructExtensionObject(coerceNodeId("i=884"), { low, high });
  const array = (values) => new Variant({ dataType: DataType.ExtensionObject, arrayType: VariantArrayType.Array, value: values });
  variable(root, "Addr.Ranges", "Range", array([range(0, 1), range(-2.5, 2.5), range(10, 20)]), true);
  const buildInfo = addressSpace.constructExtensionObject(coerceNodeId("i=338"), {
    productUri: "urn:a", manufacturerName: "m", productName: "p", softwareVersion: "2", buildNumber: "9",
    buildDate: new Date(Date.UTC(2025, 5, 1, 12, 0, 0)),
  });
  variable(root, "Addr.BuildInfos", "BuildInfo", array([buildInfo]), true);
  // A getter hands values out unchecked (setting one checks every element).
  const structVar = (id, dataType, value, parent = root) =>
    ns.addVariable({ componentOf: parent, browseName: id, nodeId: `s=${id}`, dataType, accessLevel: "CurrentRead",
                     userAccessLevel: "CurrentRead", minimumSamplingInterval: 1000, value: { get: () => value } });
  structVar("Addr.Holey", "Range", array([range(1, 2), range(3, 4), null]));
  variable(root, "Addr.NoStructs", "Range", array([]), true);
  variable(root, "Addr.Int32s", "Int32", new Variant({ dataType: DataType.Int32, arrayType: VariantArrayType.Array, value: [1, 2] }), true);

  // Server structure types described only by their DataTypeDefinition (no HasComponent children).
  const structureType = (name, fields) => {
    const t = ns.createDataType({ browseName: name, nodeId: `s=${name}`, isAbstract: false, subtypeOf: "Structure",
                                  partialDefinition: fields });
    const enc = ns.addObject({ browseName: { name: "Default Binary", namespaceIndex: 0 }, nodeId: `s=${name}.Binary`,
                               typeDefinition: "DataTypeEncodingType" });
    t.addReference({ referenceType: "HasEncoding", isForward: true, nodeId: enc.nodeId });
    return t;
  };
  structureType("AddrPoint", [{ name: "X", dataType: coerceNodeId("i=6") }, { name: "Y", dataType: coerceNodeId("i=6") }]);
  structureType("AddrMotor", [
    { name: "Name", dataType: coerceNodeId("i=12") },
    { name: "Speed", dataType: coerceNodeId("i=290") },     // Duration, a Double
    { name: "Class", dataType: coerceNodeId("i=257") },     // NodeClass, an enumeration
    { name: "Started", dataType: coerceNodeId("i=294") },   // UtcTime, a DateTime
    { name: "Limits", dataType: coerceNodeId("i=884") },    // Range, a structure of namespace 0
    { name: "Tags", dataType: coerceNodeId("i=12"), valueRank: 1, arrayDimensions: [0] },
    { name: "Origin", dataType: coerceNodeId("ns=1;s=AddrPoint") },
    { name: "Count", dataType: coerceNodeId("i=6") },
  ]);
  structureType("AddrOdd", [
    { name: "First", dataType: coerceNodeId("i=6") },
    { name: "Mystery", dataType: coerceNodeId("ns=1;s=NoSuchType") },
    { name: "Last", dataType: coerceNodeId("i=6") },
  ]);
  structureType("AddrOptional", [
    { name: "A", dataType: coerceNodeId("i=6") },
    { name: "B", dataType: coerceNodeId("i=6"), isOptional: true },
    { name: "C", dataType: coerceNodeId("i=12"), isOptional: true },
  ]);

  const opaque = (encoding, bytes) => new Variant({ dataType: DataType.ExtensionObject, value: new Opaque(coerceNodeId(encoding), bytes) });
  structVar("Addr.Motor", "ns=1;s=AddrMotor", opaque("ns=1;s=AddrMotor.Binary", Buffer.concat([
    str("M1"), double(1.5), int32(2), dateTime(Date.UTC(2026, 0, 2, 3, 4, 5)), double(-1), double(1),
    int32(2), str("a"), str("b"), int32(3), int32(-4), int32(42),
  ])));
  structVar("Addr.Odd", "ns=1;s=AddrOdd", opaque("ns=1;s=AddrOdd.Binary", Buffer.concat([int32(7), int32(8), int32(9)])));
  structVar("Addr.Optional", "ns=1;s=AddrOptional", opaque("ns=1;s=AddrOptional.Binary", Buffer.concat([uint32(0b10), int32(5), str("c")])));

  // A structure of 1000 Int32 fields, in arrays of empty bodies: a few bytes on the wire per
  // element, 1000 field values each to decode. Addr.Wide holds 400 (bounded work), Addr.Wide.Over
  // 1001 (past the bound of a decode).
  structureType("AddrWide", Array.from({ length: 1000 }, (_, i) => ({ name: `F${i}`, dataType: coerceNodeId("i=6") })));
  const wide = (n) => array(Array.from({ length: n }, () => new Opaque(coerceNodeId("ns=1;s=AddrWide.Binary"), Buffer.alloc(0))));
  structVar("Addr.Wide", "ns=1;s=AddrWide", wide(400));
  structVar("Addr.Wide.Over", "ns=1;s=AddrWide", wide(1001));

  // Structures whose conversion is long for their field count: an array of nested structures
  // (a byte each on the wire, the type's long name each in the answer), and one long text. In a
  // folder of their own, so that a view of Addr does not decode them.
  const heavy = ns.addFolder(root, { browseName: "Addr.Heavy", nodeId: "s=Addr.Heavy" });
  const itemType = `AddrItem${"x".repeat(1000)}`;
  structureType(itemType, [{ name: "ItemByte", dataType: coerceNodeId("i=3") }]);
  structureType("AddrBag", [
    { name: "Count", dataType: coerceNodeId("i=6") },
    { name: "Items", dataType: coerceNodeId(`ns=1;s=${itemType}`), valueRank: 1, arrayDimensions: [0] },
  ]);
  const bagItems = 50000;
  structVar("Addr.Bag", "ns=1;s=AddrBag", opaque("ns=1;s=AddrBag.Binary",
    Buffer.concat([int32(bagItems), int32(bagItems), Buffer.alloc(bagItems, 7)])), heavy);
  structureType("AddrLongText", [{ name: "LongText", dataType: coerceNodeId("i=12") }, { name: "After", dataType: coerceNodeId("i=6") }]);
  let longText = null;
  ns.addVariable({ componentOf: heavy, browseName: "Addr.LongText", nodeId: "s=Addr.LongText", dataType: "ns=1;s=AddrLongText",
                   accessLevel: "CurrentRead", userAccessLevel: "CurrentRead", minimumSamplingInterval: 1000,
                   value: { get: () => (longText ??= opaque("ns=1;s=AddrLongText.Binary", Buffer.concat([int32(48 << 20), Buffer.alloc(48 << 20, "x")]))) } });

  // Large arrays of the densest encodings: one byte per element on the wire.
  const large = ns.addFolder(root, { browseName: "Addr.Large", nodeId: "s=Addr.Large" });
  const count = 51200;
  const largeArray = (id, dataType, make) => {
    const value = new Variant({ dataType, arrayType: VariantArrayType.Array, value: Array.from({ length: count }, make) });
    ns.addVariable({ componentOf: large, browseName: id, nodeId: `s=${id}`, dataType: DataType[dataType],
                     valueRank: 1, accessLevel: "CurrentRead", userAccessLevel: "CurrentRead",
                     value: { get: () => value } });
  };
  largeArray("Addr.Large.LocalizedText", DataType.LocalizedText, () => new LocalizedText({}));
  largeArray("Addr.Large.DiagnosticInfo", DataType.DiagnosticInfo, () => new DiagnosticInfo({}));

  // Structures of namespace 0 as bodies under their standard encoding ids.
  const std = (name, type, encoding, bodies) => {
    const values = bodies.map((b) => new Opaque(coerceNodeId(encoding), b));
    structVar(`Addr.Std.${name}`, type, values.length === 1
      ? new Variant({ dataType: DataType.ExtensionObject, value: values[0] })
      : array(values));
  };
  const argument = (name, dataTypeId, description) =>
    Buffer.concat([str(name), Buffer.from([0, dataTypeId]), int32(-1), int32(0), text(description)]);
  std("Argument", "i=296", "i=298", [argument("speed", 11, "Speed"), argument("name", 12, "Name")]);
  std("EUInformation", "i=887", "i=889", [Buffer.concat([str("http://www.opcfoundation.org/UA/units/un/cefact"),
    int32(4408652), text("°C"), text("degree Celsius")])]);
  std("EnumValueType", "i=7594", "i=8251", [Buffer.concat([int64(-5), text("Low"), text("Below range")])]);
  const buildInfoBody = Buffer.concat([str("urn:a"), str("m"), str("p"), str("2"), str("9"), dateTime(Date.UTC(2025, 5, 1, 12, 0, 0))]);
  std("ServerStatusDataType", "i=862", "i=864", [Buffer.concat([dateTime(Date.UTC(2026, 0, 2, 3, 4, 5)),
    dateTime(Date.UTC(2026, 0, 2, 4, 5, 6)), int32(0), buildInfoBody, uint32(0), text("")])]);
  std("ComplexNumberType", "i=12171", "i=12181", [Buffer.concat([float(1.5), float(-2)])]);
  std("XVType", "i=12080", "i=12090", [Buffer.concat([double(0.25), float(3)])]);
  std("RationalNumber", "i=18806", "i=18815", [Buffer.concat([int32(-3), uint32(4)])]);
  std("ThreeDVector", "i=18808", "i=18817", [Buffer.concat([double(1), double(2), double(-3)])]);

  const limits = server.engine.serverCapabilities.operationLimits;
  limits.maxNodesPerRead = 1000;
  limits.maxNodesPerWrite = 1000;
}

module.exports = { addAddressNodes };
