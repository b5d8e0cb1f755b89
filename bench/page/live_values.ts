// Prints what the page's store spends per live value on a delivery of 2000 payloads as the shell
// hands them over: filing them (LiveValues.receiveText) against reading the whole delivery's JSON
// (what any store that reads every value pays at least), and reading the 44 values a Monitors table
// draws. Node's engine, not the window's: the figures compare the two roads, the window's own cost
// is bench/page/monitors_window.py's. Not a test: it only prints.
//
//     (cd ui && npx vite-node ../bench/page/live_values.ts)
import { readJson } from "../../ui/src/json";
import { liveKey, LiveValues } from "../../ui/src/store/liveValues";

const NODES = 2000;
const DRAWN = 44;
const ROUNDS = 300;
const conn = "4f7c2a9e-0b1d-4c3e-9a6f-2d8e5b7c1a30";

function delivery(round: number): string {
  const payloads: string[] = [];
  for (let i = 0; i < NODES; i++) {
    const node = `ns=1;s=Churn.${String(i).padStart(4, "0")}`;
    const value = Math.sin(round * NODES + i) * 1000;
    const ts = new Date(1_765_000_000_000 + round * 100).toISOString();
    payloads.push(JSON.stringify({ connection_id: conn, node_id: node, value, status: "Good", source_timestamp: ts }));
  }
  return `[${payloads.join(",\n")}]`;
}

const texts = Array.from({ length: 8 }, (_, r) => delivery(r));
const drawn = Array.from({ length: DRAWN }, (_, i) => liveKey(conn, `ns=1;s=Churn.${String(i).padStart(4, "0")}`));

function measure(what: string, run: (text: string, round: number) => void) {
  for (let r = 0; r < 30; r++) run(texts[r % texts.length], r); // warm-up
  const start = performance.now();
  for (let r = 0; r < ROUNDS; r++) run(texts[r % texts.length], r);
  const ns = ((performance.now() - start) * 1e6) / (ROUNDS * NODES);
  console.log(`${what.padEnd(58)} ${ns.toFixed(0).padStart(5)} ns per value`);
}

console.log(`${NODES} payloads per delivery (${texts[0].length.toLocaleString()} characters), ${ROUNDS} deliveries`);
measure("reading the whole delivery's JSON (readJson)", (text) => void readJson(text));
const live = new LiveValues();
measure("filing it (LiveValues.receiveText)", (text, r) => void live.receiveText(text, r));
const shown = new LiveValues();
measure(`filing it and reading the ${DRAWN} drawn values`, (text, r) => {
  shown.receiveText(text, r);
  for (const key of drawn) shown.values.get(key);
});
