// The accent palette and the colour arithmetic behind it. Changing the accent changes only the four
// theme variables that carry it; "green" is the style sheet's own accent.

export const ACCENTS = [
  { id: "green", label: "Green", color: "#3fb950" },
  { id: "cyan", label: "Cyan", color: "#56d4dd" },
  { id: "blue", label: "Blue", color: "#58a6ff" },
  { id: "purple", label: "Purple", color: "#bc8cff" },
  { id: "orange", label: "Orange", color: "#db6d28" },
  { id: "red", label: "Red", color: "#f85149" },
] as const;

export type AccentId = (typeof ACCENTS)[number]["id"];
export const DEFAULT_ACCENT: AccentId = "green";
export const ACCENT_VARIABLES = ["--green", "--green-dim", "--green-glow", "--border-focus"] as const;

export function isAccentId(id: unknown): id is AccentId {
  return ACCENTS.some((a) => a.id === id);
}

export type Rgb = [number, number, number];
export interface Hsl {
  h: number; // degrees
  s: number; // 0..1
  l: number; // 0..1
}

/** Reads "#rrggbb" (the "#" optional, either case, blanks around ignored); null when it is not that form. */
export function parseHex(text: string): Rgb | null {
  const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(text.trim());
  return m ? [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)] : null;
}

export function rgbToHsl([r8, g8, b8]: Rgb): Hsl {
  const r = r8 / 255;
  const g = g8 / 255;
  const b = b8 / 255;
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const l = (max + min) / 2;
  const d = max - min;
  if (d === 0) return { h: 0, s: 0, l };
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  let h: number;
  if (max === r) h = (g - b) / d + (g < b ? 6 : 0);
  else if (max === g) h = (b - r) / d + 2;
  else h = (r - g) / d + 4;
  return { h: h * 60, s, l };
}

export function hslToHex({ h, s, l }: Hsl): string {
  const a = s * Math.min(l, 1 - l);
  const channel = (n: number) => {
    const k = (n + h / 30) % 12;
    const c = l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    return Math.round(255 * c)
      .toString(16)
      .padStart(2, "0");
  };
  return `#${channel(0)}${channel(8)}${channel(4)}`;
}

/** The four accent variables for a palette id (the colour of "green" for an id not in the palette). */
export function accentVariables(id: string): Record<(typeof ACCENT_VARIABLES)[number], string> {
  return variablesForColor((ACCENTS.find((a) => a.id === id) ?? ACCENTS[0]).color);
}

export function variablesForColor(color: string): Record<(typeof ACCENT_VARIABLES)[number], string> {
  const hsl = rgbToHsl(parseHex(color)!);
  const green = hslToHex(hsl);
  const dim = hslToHex({ ...hsl, l: Math.min(0.95, Math.max(0.05, hsl.l - 0.2)) });
  const [r, g, b] = parseHex(green)!;
  return {
    "--green": green,
    "--green-dim": dim,
    "--green-glow": `rgba(${r}, ${g}, ${b}, 0.16)`,
    "--border-focus": green,
  };
}

interface StyleTarget {
  style: { setProperty(name: string, value: string): void; removeProperty(name: string): unknown };
}

/** Applies an accent to the document's root element (or another element, for tests). */
export function applyAccent(id: string, root: StyleTarget = document.documentElement): void {
  if (id === DEFAULT_ACCENT) {
    for (const name of ACCENT_VARIABLES) root.style.removeProperty(name);
    return;
  }
  for (const [name, value] of Object.entries(accentVariables(id))) root.style.setProperty(name, value);
}
