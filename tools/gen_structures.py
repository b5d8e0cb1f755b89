#!/usr/bin/env python3
"""Generates the C++ structures of the standard's type dictionary with their binary codecs.

Usage: gen_structures.py Opc.Ua.Types.bsd NodeIds.csv OUT_HEADER OUT_SOURCE

Every enumeration becomes an `enum class` over the integer of its LengthInBits; every structure a
struct with snake_case members (array lengths are folded into std::vector members), its type and
binary-encoding ids, and an encode/decode pair. The source also holds the table of structure types
that ExtensionObject decoding looks up by encoding id. The built-in types at the top of the
dictionary are the hand-written ones in types.h and are left out.
"""
import csv
import re
import sys
import xml.etree.ElementTree as ET

NS = {"opc": "http://opcfoundation.org/BinarySchema/"}

BUILTIN = {
    "opc:Boolean": "Boolean", "opc:SByte": "SByte", "opc:Byte": "Byte", "opc:Int16": "Int16",
    "opc:UInt16": "UInt16", "opc:Int32": "Int32", "opc:UInt32": "UInt32", "opc:Int64": "Int64",
    "opc:UInt64": "UInt64", "opc:Float": "Float", "opc:Double": "Double", "opc:String": "String",
    "opc:CharArray": "String", "opc:DateTime": "DateTime", "opc:Guid": "Guid",
    "opc:ByteString": "ByteString", "ua:XmlElement": "XmlElement", "ua:NodeId": "NodeId",
    "ua:ExpandedNodeId": "ExpandedNodeId", "ua:StatusCode": "StatusCode",
    "ua:QualifiedName": "QualifiedName", "ua:LocalizedText": "LocalizedText",
    "ua:ExtensionObject": "ExtensionObject", "ua:DataValue": "DataValue", "ua:Variant": "Variant",
    "ua:DiagnosticInfo": "DiagnosticInfo",
}
# Namespace-0 ids of the built-in types, the data types that a structure's fields name.
BUILTIN_ID = {"Boolean": 1, "SByte": 2, "Byte": 3, "Int16": 4, "UInt16": 5, "Int32": 6, "UInt32": 7,
              "Int64": 8, "UInt64": 9, "Float": 10, "Double": 11, "String": 12, "DateTime": 13,
              "Guid": 14, "ByteString": 15, "XmlElement": 16, "NodeId": 17, "ExpandedNodeId": 18,
              "StatusCode": 19, "QualifiedName": 20, "LocalizedText": 21, "ExtensionObject": 22,
              "DataValue": 23, "Variant": 24, "DiagnosticInfo": 25}
# A field of type ExtensionObject holds any structure: its data type is Structure (22); a Variant
# field is BaseDataType (24).
# The built-in type an enumeration travels as, by its width and whether it is an option set.
ENUM_BUILTIN = {(8, False): 2, (16, False): 4, (32, False): 6, (8, True): 3, (16, True): 5,
                (32, True): 7, (64, True): 9, (64, False): 8}
SCALAR_DEFAULT = {"Boolean": "false", "SByte": "0", "Byte": "0", "Int16": "0", "UInt16": "0",
                  "Int32": "0", "UInt32": "0", "Int64": "0", "UInt64": "0", "Float": "0",
                  "Double": "0"}
SKIP = {"XmlElement", "TwoByteNodeId", "FourByteNodeId", "NumericNodeId", "StringNodeId",
        "GuidNodeId", "ByteStringNodeId", "NodeId", "ExpandedNodeId", "DiagnosticInfo",
        "QualifiedName", "LocalizedText", "DataValue", "ExtensionObject", "Variant", "NodeIdType"}
KEYWORDS = {"double", "float", "namespace", "operator", "default", "class", "delete", "template",
            "union", "private", "public", "new", "this", "int", "long", "short", "bool", "char",
            "struct", "enum", "return", "switch", "case", "register", "auto", "const", "static",
            "true", "false", "and", "or", "not", "xor", "export", "module", "requires", "concept"}
# Headers whose additionalHeader is kept as received: the stack reads none, and decoding whatever
# structure a server names there would let it choose what the client allocates.
RAW_HEADERS = {"RequestHeader", "ResponseHeader"}
ENUM_INT = {(8, False): "int8_t", (16, False): "int16_t", (32, False): "int32_t",
            (8, True): "uint8_t", (16, True): "uint16_t", (32, True): "uint32_t",
            (64, True): "uint64_t", (64, False): "int64_t"}


def snake(name):
    s = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", name)
    s = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", s).lower()
    return s + "_" if s in KEYWORDS else s


def main():
    bsd, nodeids, out_h, out_cpp = sys.argv[1:5]
    ids = {}
    with open(nodeids, newline="", encoding="utf-8") as f:
        for row in csv.reader(f):
            if len(row) >= 2 and row[0].strip():
                ids[row[0].strip()] = int(row[1])

    root = ET.parse(bsd).getroot()
    enums = []
    enum_builtin = {}
    for e in root.findall("opc:EnumeratedType", NS):
        name = e.get("Name")
        if name in SKIP:
            continue
        bits = int(e.get("LengthInBits", "32"))
        option_set = e.get("IsOptionSet") == "true"
        values = [(v.get("Name"), int(v.get("Value"))) for v in e.findall("opc:EnumeratedValue", NS)]
        enums.append((name, ENUM_INT[(bits, option_set)], values))
        enum_builtin[name] = ENUM_BUILTIN[(bits, option_set)]
    enum_names = {n for n, _, _ in enums}

    structs = {}
    order_in_file = []
    for s in root.findall("opc:StructuredType", NS):
        name = s.get("Name")
        if name in SKIP:
            continue
        fields = s.findall("opc:Field", NS)
        length_fields = {f.get("LengthField") for f in fields if f.get("LengthField")}
        members = []
        for f in fields:
            fname, ftype = f.get("Name"), f.get("TypeName")
            if fname in length_fields:
                continue
            if f.get("SwitchField") or ftype == "opc:Bit":
                sys.exit(f"{name}.{fname}: optional fields and bit fields are not supported")
            if ftype in BUILTIN:
                ctype = BUILTIN[ftype]
            elif ftype.startswith("tns:") or ftype.startswith("ua:"):
                ctype = ftype.split(":", 1)[1]
            else:
                sys.exit(f"{name}.{fname}: unknown type {ftype}")
            members.append((snake(fname), ctype, bool(f.get("LengthField")), fname))
        structs[name] = members
        order_in_file.append(name)

    for name, members in structs.items():
        for _, ctype, _, _ in members:
            if ctype not in BUILTIN.values() and ctype not in structs and ctype not in enum_names:
                sys.exit(f"{name}: unknown member type {ctype}")

    # Members hold structures by value, so a structure comes after the structures it contains.
    ordered, state = [], {}

    def visit(n):
        if state.get(n) == 2:
            return
        if state.get(n) == 1:
            sys.exit(f"structure cycle through {n}")
        state[n] = 1
        for _, ctype, _, _ in structs[n]:
            if ctype in structs:
                visit(ctype)
        state[n] = 2
        ordered.append(n)

    for n in order_in_file:
        visit(n)

    h = ["// Generated by tools/gen_structures.py from Opc.Ua.Types.bsd; do not edit.",
         "#pragma once", "#include <cstdint>", "#include <string_view>", "#include <vector>", "",
         "#include \"opcua/binary.h\"", "#include \"opcua/types.h\"", "",
         "namespace vellora::opcua {", ""]
    for name, itype, values in enums:
        h.append(f"enum class {name} : {itype} {{")
        for vname, v in values:
            h.append(f"  {vname} = {v},")
        h.append("};")
    h.append("")
    for name in ordered:
        tid = ids.get(name, 0)
        eid = ids.get(f"{name}_Encoding_DefaultBinary", 0)
        h.append(f"struct {name} {{")
        h.append(f"  static constexpr uint32_t kTypeId = {tid};")
        h.append(f"  static constexpr uint32_t kBinaryEncodingId = {eid};")
        h.append(f"  static constexpr std::string_view kName = \"{name}\";")
        for mname, ctype, is_array, _ in structs[name]:
            if is_array:
                h.append(f"  std::vector<{ctype}> {mname}{{}};")
            elif ctype in SCALAR_DEFAULT:
                h.append(f"  {ctype} {mname} = {SCALAR_DEFAULT[ctype]};")
            elif ctype in enum_names:
                h.append(f"  {ctype} {mname}{{}};")
            else:
                h.append(f"  {ctype} {mname}{{}};")
        h.append(f"  friend bool operator==(const {name}&, const {name}&) = default;")
        h.append("};")
        h.append(f"void encode(Encoder& e, const {name}& v);")
        h.append(f"void decode(Decoder& d, {name}& v);")
        h.append("")
    h += ["}  // namespace vellora::opcua", ""]

    c = ["// Generated by tools/gen_structures.py from Opc.Ua.Types.bsd; do not edit.",
         "#include \"opcua/structures.h\"", "", "namespace vellora::opcua {", ""]
    for name in ordered:
        members = structs[name]
        pe = "e" if members else ""
        pd = "d" if members else ""
        pv = "v" if members else ""
        c.append(f"void encode(Encoder& {pe}, const {name}& {pv}) {{")
        for mname, _, _, _ in members:
            c.append(f"  encode(e, v.{mname});")
        c.append("}")
        c.append(f"void decode(Decoder& {pd}, {name}& {pv}) {{")
        for mname, _, _, _ in members:
            raw = name in RAW_HEADERS and mname == "additional_header"
            c.append(f"  decode{'_raw' if raw else ''}(d, v.{mname});")
        c.append("}")
    # Each structure's fields as its data type's definition names them: the field name, the
    # namespace-0 id of its data type, its value rank, and for an enumeration the built-in type it
    # travels as.
    def field_type(ctype):
        if ctype == "ExtensionObject":
            return 22, 0
        if ctype == "Variant":
            return 24, 0
        if ctype in BUILTIN_ID:
            return BUILTIN_ID[ctype], 0
        if ctype not in ids:
            sys.exit(f"no node id for the data type {ctype}")
        return ids[ctype], enum_builtin.get(ctype, 0)

    c += ["", "namespace detail {", ""]
    for name in ordered:
        if not structs[name]:
            continue
        c.append(f"const StructureFieldInfo k{name}Fields[] = {{")
        for _, ctype, is_array, fname in structs[name]:
            type_id, travels_as = field_type(ctype)
            c.append(f'    {{"{fname}", {type_id}, {1 if is_array else -1}, {travels_as}}},')
        c.append("};")
    c += ["", "extern const StructureCodec kStructureCodecs[] = {"]
    table = sorted((ids[f"{n}_Encoding_DefaultBinary"], n) for n in ordered
                   if f"{n}_Encoding_DefaultBinary" in ids and n in ids)
    for eid, n in table:
        fields = f"k{n}Fields" if structs[n] else "{}"
        c.append(f"    structure_codec_entry<{n}>({fields}),")
    c += ["};", f"extern const size_t kStructureCodecCount = {len(table)};", "",
          "}  // namespace detail", "}  // namespace vellora::opcua", ""]
    open(out_h, "w").write("\n".join(h))
    open(out_cpp, "w").write("\n".join(c))


if __name__ == "__main__":
    main()
