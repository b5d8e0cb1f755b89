// The pieces every page test in Chromium shares: build the page (unless --dist names a build), serve
// it on 127.0.0.1 under the shell's content-security policy, start Debian's Chromium with the
// scripted bridge, and report checks in TAP-like lines.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { installScriptedBridge } from "./scriptedBridge.mjs";

export const uiDir = join(dirname(fileURLToPath(import.meta.url)), "..");
export const names = JSON.parse(readFileSync(join(uiDir, "src/shell.json"), "utf8"));
const SCRIPT = "/assets/index-GTiweqhT.js";
const STYLE = "/assets/index-DygzTVoi.css";
/** The maker's site the test builds carry: a loopback address nothing listens on. */
export const TEST_MAKER_SITE = "http://127.0.0.1:9/vellora";

export const argValue = (flag) => {
  const i = process.argv.indexOf(flag);
  return i > 0 ? process.argv[i + 1] : undefined;
};

/** Ends the process when the run takes longer than `ms`: nothing here may hang ctest. */
export function watchdog(name, ms) {
  setTimeout(() => {
    console.error(`${name}: timed out`);
    process.exit(2);
  }, ms).unref();
}

const temps = [];
export const tempDir = (prefix) => {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  temps.push(dir);
  return dir;
};

/** A connection record as list_connections gives it. */
export const connection = (id, name, extra) => ({
  id, name, group: "", url: `opc.tcp://127.0.0.1:4840/${id}`, endpoint_url: "", security_policy: "", security_mode: "",
  username: "", has_password: false, status: "disconnected", connected: false, pinned: false, ...extra,
});

export const APP_INFO = { name: "Vellora", version: "0.2.0", identifier: "com.tammerloft.vellora", commit: "627a4d9" };
export const SETTINGS = { connect_timeout_secs: 20, request_timeout_secs: 60, session_timeout_secs: 60, connect_retries: 3, monitor_mode: "subscription", poll_interval_ms: 1000 };
export const UP_TO_DATE = { current_version: "0.2.0", latest_version: "0.2.0", has_update: false, status: "up-to-date", notes: null, published_at: null, release_url: null, assets: [], error: null };

let passed = 0;
let failed = 0;
export async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n  ${String(e?.message ?? e).split("\n").join("\n  ")}`);
  }
}
export function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const b = JSON.stringify(expected);
  if (a !== b) throw new Error(`${what}: expected ${b}, got ${a}`);
}
/** Later checks build on earlier ones, so waits are generous: a loaded machine must not fail a chain. */
export const WAIT_MS = 120_000;
export async function waitFor(page, fn, arg, what) {
  try {
    await page.waitForFunction(fn, arg, { timeout: WAIT_MS });
  } catch {
    throw new Error(`waiting for ${what}`);
  }
}
/** Resolves once the page has run what is queued (answers, their renders) and painted twice:
 *  for checks that something did not happen, without a fixed sleep. */
export const settled = (page) =>
  page.evaluate(() => new Promise((r) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(r)), 0)));

/** The last check of every run: the page threw nothing and broke no content-security rule. */
export const checkClean = (page, pageErrors) =>
  check("no script error and no content-security violation", async () => {
    expectEqual(pageErrors, [], "page errors");
    expectEqual(await page.evaluate(() => window.__scripted.violations), [], "violations");
  });

/** Builds (or takes) the page, serves it and opens it in Chromium against the scripted scenario. */
export async function openPage({ scenario, viewport = { width: 1240, height: 820 } }) {
  let dist = argValue("--dist");
  if (!dist) {
    dist = tempDir("vellora-page-");
    execFileSync("npm", ["run", "build", "--", "--outDir", dist, "--emptyOutDir"], {
      cwd: uiDir, stdio: "ignore", timeout: 120_000, env: { ...process.env, VELLORA_MAKER_SITE: TEST_MAKER_SITE },
    });
  }
  const files = {
    "/index.html": ["text/html", readFileSync(join(dist, "index.html"))],
    [STYLE]: ["text/css", readFileSync(join(dist, STYLE))],
    [SCRIPT]: ["text/javascript", readFileSync(join(dist, SCRIPT))],
  };
  const scriptHash = `'sha256-${createHash("sha256").update(files[SCRIPT][1]).digest("base64")}'`;
  const CSP = `default-src 'self'; script-src ${scriptHash}; object-src 'none'; img-src 'self' data:`;
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    const file = files[path === "/" ? "/index.html" : path];
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": file[0], "content-security-policy": CSP });
    res.end(file[1]);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;

  const context = await chromium.launchPersistentContext(tempDir("vellora-chromium-"), {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    timeout: WAIT_MS,
    viewport,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  context.setDefaultTimeout(WAIT_MS);
  const shell = { ...names.commands, resizedEvent: names.resizedEvent };
  await context.addInitScript(installScriptedBridge, { scenario, shell, bridgeGlobal: names.bridgeGlobal });
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  if (process.env.PAGE_E2E_DEBUG) page.on("console", (m) => console.log(`console ${m.type()}: ${m.text()}`));
  const calls = () => page.evaluate(() => window.__scripted.calls);
  const close = async () => {
    await context.close().catch(() => {});
    server.close();
  };
  return { page, context, base, calls, pageErrors, close };
}

/** Removes the temporary folders, prints the count and ends the process with the result. */
export function finish() {
  for (const dir of temps) if (!argValue("--dist") || dir !== argValue("--dist")) rmSync(dir, { recursive: true, force: true });
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
