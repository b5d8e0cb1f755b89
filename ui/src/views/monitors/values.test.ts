import { describe, expect, it } from "vitest";
import { ageText, byteStringBytes, differs, parseWrite, statusLook } from "./values";

const fail = { ok: false };
const ok = (value: unknown) => ({ ok: true, value });

describe("write parsing", () => {
  it.each([
    ["Boolean", "true", ok(true)],
    ["Boolean", " 1 ", ok(true)],
    ["Boolean", "false", ok(false)],
    ["Boolean", "0", ok(false)],
    ["Boolean", "True", fail],
    ["Boolean", "yes", fail],
    ["Int16", "70000", ok(70000)], // the core checks the range
    ["SByte", "-5", ok(-5)],
    ["UInt32", "+5", fail],
    ["Int32", "1.0", fail],
    ["Int32", "", fail],
    ["Int64", "9223372036854775807", ok(9223372036854775807n)],
    ["UInt64", "18446744073709551615", ok(18446744073709551615n)],
    ["Int64", "-9007199254740993", ok(-9007199254740993n)],
    ["Int64", "9007199254740991", ok(9007199254740991)],
    ["Byte", "255", ok(255)],
    ["Byte", "-1", ok(-1)], // the core answers the range
    ["UInt16", "65536", ok(65536)],
    ["Int32", " -12 ", ok(-12)],
    ["Int32", "007", ok(7)],
    ["Int32", "-0", ok(-0)],
    ["Int32", "- 5", fail],
    ["Int32", "--5", fail],
    ["Int32", "1e3", fail],
    ["Int32", "0x10", fail],
    ["Int64", "-9007199254740992", ok(-9007199254740992n)],
    ["Int64", "-9223372036854775808", ok(-9223372036854775808n)],
    ["Int64", "-99999999999999999999", ok(-99999999999999999999n)], // no range on the page
    ["UInt64", "0", ok(0)],
    ["UInt64", "-1", ok(-1)],
    ["Double", "1.5", ok(1.5)],
    ["Double", "-.5e3", ok(-500)],
    ["Float", "0x1F", ok(31)],
    ["Float", "0b101", ok(5)],
    ["Float", "-0x1F", fail],
    ["Double", "1e999", fail],
    ["Double", "Infinity", fail],
    ["Double", "NaN", fail],
    ["Double", "", fail],
    ["Double", "1,5", fail],
    ["String", "  kept as typed ", ok("  kept as typed ")],
    ["String", "", ok("")],
    ["String", " ", ok(" ")],
    ["String", "-9007199254740993", ok("-9007199254740993")],
    ["Float", "+1.", ok(1)],
    ["Float", ".", fail],
    ["Double", "1e-3", ok(0.001)],
    ["Double", "0o17", ok(15)],
    ["Boolean", "", fail],
    ["DateTime", "2026-01-02T03:04:05.678Z", ok("2026-01-02T03:04:05.678Z")],
    ["DateTime", "2026-01-02T04:04:05+01:00", ok("2026-01-02T03:04:05.000Z")],
    ["DateTime", "2026-01-02", ok("2026-01-02T00:00:00.000Z")],
    ["DateTime", "not a date", fail],
    ["DateTime", "", fail],
    ["Guid", "72962B91-FA75-4AE6-8D28-B404DC7DAF63", ok("72962b91-fa75-4ae6-8d28-b404dc7daf63")],
    ["Guid", "72962B91FA754AE68D28B404DC7DAF63", fail],
    ["ByteString", "", ok("")],
    ["ByteString", "0x0A 0B", ok("0x0a0b")],
    ["ByteString", "AQID", ok("0x010203")], // Base64, as the page shows byte strings
    ["ByteString", "AAAA", ok("0x000000")], // hex digits only, still the Base64 it reads as
    ["ByteString", "0xAAAA", ok("0xaaaa")],
    ["ByteString", "0a0b0c", ok("0x0a0b0c")], // not Base64 (length), so hexadecimal
    ["ByteString", "AQ==", ok("0x01")],
    ["ByteString", "AR==", fail], // stray bits
    ["ByteString", "xyz", fail],
    ["NodeId", "i=85", fail],
    ["Variant", "1", fail],
  ])("%s %s", (type, text, expected) => {
    expect(parseWrite(type, text)).toEqual(expected);
  });

  it.each([
    ["0A 0B", ok("0A 0B")], // hexadecimal pairs with a blank go as typed; the core reads hex first
    ["0x0a0b", ok("0x0a0b")],
    ["AQID", ok("AQID")],
    ["AQ==", ok("AQ==")],
    ["abc", ok("abc")], // hex digits pass the page; the core answers the odd count
    ["xyz", fail],
    ["AQI=x", fail],
  ])("a byte string typed into a row: %s", (text, expected) => {
    expect(parseWrite("ByteString", text, true)).toEqual(expected);
  });

  it("reads a date and time without an offset as local time", () => {
    const parsed = parseWrite("DateTime", "2026-01-02T03:04:05");
    expect(parsed).toEqual(ok(new Date(2026, 0, 2, 3, 4, 5).toISOString()));
  });

  it("round-trips every captured Base64 byte string", () => {
    for (const bytes of [[0], [0xaa, 0xaa], [0x69, 0xb6, 0xdd], [1, 2, 3, 4, 5], Array.from({ length: 256 }, (_, i) => i)]) {
      const shown = btoa(String.fromCharCode(...bytes));
      expect(byteStringBytes(shown)).toEqual(Uint8Array.from(bytes));
    }
  });
});

describe("differs compares values, not spellings", () => {
  it.each([
    ["Double", "1.50", 1.5, false],
    ["Double", "1.6", 1.5, true],
    ["Boolean", "1", true, false],
    ["Boolean", "0", true, true],
    ["Int64", "9223372036854775807", 9223372036854775807n, false],
    ["Int64", "9223372036854775806", 9223372036854775807n, true],
    ["Guid", "72962B91-FA75-4AE6-8D28-B404DC7DAF63", "72962b91-fa75-4ae6-8d28-b404dc7daf63", false],
    ["ByteString", "0x010203", "AQID", false],
    ["ByteString", "0x010204", "AQID", true],
    ["DateTime", "2026-01-02T04:04:05+01:00", "2026-01-02T03:04:05.000Z", false],
    ["String", "a ", "a", true],
    ["Structure", '{"a":1}', { a: 1 }, false],
    ["Structure", '{"a": 1}', { a: 1 }, true],
    ["Double", "abc", 1, true],
    ["Double", "—", null, false],
  ])("%s %j against %s", (type, text, live, expected) => {
    expect(differs(type, text, live as never)).toBe(expected);
  });
});

describe("age text", () => {
  it.each([
    [0, "now"],
    [999, "now"],
    [1000, "1s"],
    [5000, "5s"],
    [59_999, "59s"],
    [60_000, "1m"],
    [150_000, "2m"],
    [3_599_999, "59m"],
    [3 * 3_600_000, "3h"],
    [50 * 3_600_000, "50h"],
  ])("%i ms gives %s", (ms, text) => {
    expect(ageText(ms)).toBe(text);
  });
});

describe("the look of a live value by its status", () => {
  it.each([
    [undefined, ""],
    ["Good", ""],
    ["Good, Overflow", ""],
    ["UncertainLastUsableValue", "uncertain"],
    ["Uncertain", "uncertain"],
    ["BadCommunicationError", "bad"],
    ["Bad", "bad"],
    ["Invalid", "bad"],
  ])("%s: %j", (status, look) => {
    expect(statusLook(status)).toBe(look);
  });
});
