import { describe, expect, it } from "vitest";
import { entersMain, isTab, tabTarget } from "./dialogKeys";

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
