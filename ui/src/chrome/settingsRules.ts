// The Settings dialog's rules, apart from the DOM so they can be tested on their own.
import { leadingInteger } from "../format";
import type { ConnectionSettings } from "../types";

export type NumberSetting = Exclude<keyof ConnectionSettings, "monitor_mode">;

export interface NumberFieldSpec {
  label: string;
  key: NumberSetting;
  min: number;
  max: number;
  unit: string;
}

// The core's bounds; the field bounds a number before sending it.
export const NUMBER_FIELDS: Record<NumberSetting, NumberFieldSpec> = {
  connect_retries: { label: "Connect retries", key: "connect_retries", min: 0, max: 10, unit: "" },
  connect_timeout_secs: { label: "Connect timeout", key: "connect_timeout_secs", min: 5, max: 300, unit: "s" },
  request_timeout_secs: { label: "Request timeout", key: "request_timeout_secs", min: 5, max: 600, unit: "s" },
  session_timeout_secs: { label: "Session timeout", key: "session_timeout_secs", min: 10, max: 3600, unit: "s" },
  poll_interval_ms: { label: "Poll interval", key: "poll_interval_ms", min: 100, max: 300000, unit: "ms" },
};

/** What leaving a number field does: the text it then shows, and the number to send (null: nothing). */
export function commitNumber(text: string, stored: number, min: number, max: number): { text: string; send: number | null } {
  const n = leadingInteger(text);
  if (n === null) return { text: String(stored), send: null };
  const bounded = Math.min(Math.max(n, min), max);
  return { text: String(bounded), send: bounded === stored ? null : bounded };
}

/** An asset's size: bytes under 1 KiB, else KB, MB or GB with one decimal; empty without a size. */
export function assetSize(size: number | null): string {
  if (size === null) return "";
  if (size < 1024) return `${size} B`;
  const units = ["KB", "MB", "GB"];
  let value = size / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

/** A release date in the user's locale (year in digits, month abbreviated, day); a text that is not
 *  a date stays as it is. */
export function releaseDate(text: string, locale?: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleDateString(locale, { year: "numeric", month: "short", day: "numeric" });
}
