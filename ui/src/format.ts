// Short text forms shared by the views.
import { writeJson } from "./json";

/** "—" for nothing, JSON text for objects and lists, the plain text form for everything else. */
export function valueShort(value: unknown): string {
  if (value === null || value === undefined) return "—";
  if (typeof value === "object") return writeJson(value);
  return String(value);
}

/** A version with one trailing ".0" removed: 0.2.0 -> 0.2, 2.0 -> 2, 1.10 stays. */
export function versionShort(version: string): string {
  return version.endsWith(".0") ? version.slice(0, -2) : version;
}

/** "—" for nothing, JSON text indented by two blanks for objects and lists, else the plain text. */
export function valueLong(value: unknown): string {
  if (value === null || value === undefined) return "—";
  if (typeof value === "object") return writeJson(value, 2);
  return String(value);
}
