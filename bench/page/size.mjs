#!/usr/bin/env node
// Prints the size of the three embedded page files after Brotli (quality 11, as the asset table
// stores them). Target: under 60 KB together. Not a test: it only prints.
//
//   node bench/page/size.mjs [--dist DIR]     (without --dist the page is built into a temporary folder)
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

const uiDir = join(dirname(fileURLToPath(import.meta.url)), "../../ui");
const i = process.argv.indexOf("--dist");
let dist = i > 0 ? process.argv[i + 1] : null;
const temp = dist ? null : mkdtempSync(join(tmpdir(), "vellora-page-size-"));
if (!dist) {
  dist = temp;
  execFileSync("npm", ["run", "build", "--", "--outDir", dist, "--emptyOutDir"], { cwd: uiDir, stdio: "ignore", timeout: 120_000 });
}

let raw = 0;
let compressed = 0;
console.log("file                          raw bytes   brotli bytes");
for (const file of ["index.html", "assets/index-DygzTVoi.css", "assets/index-GTiweqhT.js"]) {
  const bytes = readFileSync(join(dist, file));
  const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length } });
  raw += bytes.length;
  compressed += br.length;
  console.log(`${file.padEnd(28)} ${String(bytes.length).padStart(10)} ${String(br.length).padStart(14)}`);
}
console.log(`${"together".padEnd(28)} ${String(raw).padStart(10)} ${String(compressed).padStart(14)}   (${(compressed / 1024).toFixed(1)} KiB; target < 60 KB)`);
if (temp) rmSync(temp, { recursive: true, force: true });
