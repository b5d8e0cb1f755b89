import { describe, expect, it } from "vitest";
import { entersMain, focusRefuge, isTab, tabTarget } from "./dialogKeys";

describe("a dialog keeps Tab to itself", () => {
  const controls = ["name", "port", "url", "cancel", "save"];
  it.each([
    ["name", false, "port"],
    ["save", false, "name"], // round from the last to the first
    ["name", true, "save"], // and back
    ["url", true, "port"],
    [null, false, "name"], // the focus was outside the dialog (behind the overlay)
    [null, true, "save"],
    ["a row's remove button behind it", false, "name"],
  ])("from %s (Shift: %s) to %s", (from, back, to) => {
    expect(tabTarget(controls, from, back)).toBe(to);
  });

  it.each([
    ["Tab", "Tab", true],
    ["Unidentified", "Tab", true], // Shift+Tab as WebKitGTK names it
    ["Enter", "Enter", false],
    ["Unidentified", "KeyA", false],
  ])("key %s with code %s is Tab: %s", (key, code, tab) => {
    expect(isTab({ key, code })).toBe(tab);
  });

  it("a dialog of one control keeps it, and one of none has nowhere to go", () => {
    expect(tabTarget(["close"], "close", false)).toBe("close");
    expect(tabTarget([], null, false)).toBeUndefined();
  });
});

describe("Enter in a field presses the main button", () => {
  it.each([
    ["INPUT", "text", true],
    ["INPUT", "", true],
    ["INPUT", "password", true],
    ["INPUT", "number", true],
    ["INPUT", "checkbox", false],
    ["INPUT", "radio", false],
    ["TEXTAREA", "textarea", false],
    ["BUTTON", "button", false],
    ["SELECT", "select-one", false],
  ])("%s of type %s: %s", (tagName, type, main) => {
    expect(entersMain({ tagName, type })).toBe(main);
  });
});

describe("a disabled control hands the focus to a field of its dialog", () => {
  // The connection dialog's controls in their order; "url*" a field, "-" one that cannot take the focus now.
  const dialog = ["close", "name*", "scan", "port*", "url*", "find", "user*", "password*-", "cancel", "save"];
  const isField = (c: string) => c.includes("*");
  const usable = (c: string) => !c.endsWith("-");
  it.each([
    ["find", "url*"], // the search's button: the URL field before it
    ["save", "user*"], // past a field that cannot take the focus
    ["scan", "name*"],
    ["close", "name*"], // nothing before it: the first field
  ])("%s to %s", (lost, to) => {
    expect(focusRefuge(dialog, lost, isField, usable)).toBe(to);
  });

  it("a dialog without a field gives the focus to another control; one without any keeps none", () => {
    expect(focusRefuge(["close", "cancel", "delete"], "delete", isField, usable)).toBe("close");
    expect(focusRefuge(["delete"], "delete", isField, usable)).toBeUndefined();
  });
});
