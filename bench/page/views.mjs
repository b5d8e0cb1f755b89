// Prints two figures of the Browser and Monitors views in Debian's Chromium against the scripted
// bridge: expanding a node with 2000 children, from the answer to the painted rows; and a Monitors
// view of 2000 live rows while deliveries of values arrive back to back (longest task, values per
// second applied, and whether each value's flash restarts). Not a test: it only prints.
//
//   node bench/page/views.mjs [--dist DIR]
import { installFakeServer } from "../../ui/e2e/fakeServer.mjs";
import { APP_INFO, connection, openPage, SETTINGS, UP_TO_DATE, watchdog } from "../../ui/e2e/harness.mjs";

watchdog("views benchmark", 240_000);
const ROWS = 2000;
const scenario = {
  appInfo: APP_INFO,
  connections: [connection("c2", "Boiler house", { connected: true, status: "connected" })],
  settings: SETTINGS,
  updateCheck: UP_TO_DATE,
  maximized: false,
  delays: {},
};
const { page, context, base, close } = await openPage({ scenario, viewport: { width: 1280, height: 800 } });
await context.addInitScript(installFakeServer, { bigChildren: ROWS, liveRows: ROWS });
// Notes when the answer for the big folder is handed to the page.
await context.addInitScript(() => {
  const wrap = () => {
    const b = window.__VELLORA__;
    if (!b || b.__timed) return;
    const invoke = b.invoke.bind(b);
    b.invoke = (cmd, args) => {
      const p = invoke(cmd, args);
      if (cmd === "browse_node" && args?.nodeId === "ns=2;s=Big") p.then(() => (window.__answeredAt = performance.now()));
      return p;
    };
    b.__timed = true;
  };
  wrap();
  document.addEventListener("DOMContentLoaded", wrap);
});

try {
  await page.goto(`${base}/index.html`);
  await page.click(".conn-item >> text=Boiler house");
  await page.waitForSelector('.tree-row[title="ns=2;s=Big"] .tree-twist:text("+")');
  const runs = [];
  for (let run = 0; run < 5; run++) {
    const ms = await page.evaluate(
      (rows) =>
        new Promise((resolve) => {
          window.__answeredAt = undefined;
          const twist = document.querySelector('.tree-row[title="ns=2;s=Big"] .tree-twist');
          twist.click();
          const tick = () => {
            // Rows out of view are not drawn: the rows that fill the pane are the painted ones.
            const drawn = document.querySelectorAll('.tree-row[title^="ns=2;s=Big."]').length;
            if (window.__answeredAt !== undefined && drawn >= Math.min(rows, 20)) {
              window.__drawn = drawn;
              window.__domAt = performance.now() - window.__answeredAt;
              // The frame after the one that drew them: the rows have been painted.
              requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - window.__answeredAt), 0));
            } else requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        }),
      ROWS,
    );
    runs.push(ms);
    console.log(`tree run ${run + 1}: rows drawn of ${ROWS}: ${await page.evaluate(() => window.__drawn)}, in the document after ${await page.evaluate(() => window.__domAt.toFixed(1))} ms`);
    // Close it and refresh the tree, so the next run loads the children again.
    await page.click('.tree-row[title="ns=2;s=Big"] .tree-twist');
    await page.click('[aria-label="refresh tree"]');
    await page.waitForSelector('.tree-row[title="ns=2;s=Big"] .tree-twist:text("+")');
  }
  runs.sort((a, b) => a - b);
  console.log(`tree: ${ROWS} children from the answer to painted rows: ${runs.map((r) => r.toFixed(1)).join(", ")} ms (median ${runs[2].toFixed(1)} ms)`);

  await page.click(".nav-item >> text=Monitors");
  await page.waitForSelector(".monitor-table tbody tr .cell-value, .monitor-table tbody tr .braille-spinner", { timeout: 20000 });
  const figures = await page.evaluate(
    ({ rows, seconds, perDelivery }) =>
      new Promise((resolve) => {
        const longTasks = [];
        const observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)));
        observer.observe({ type: "longtask", buffered: false });
        let sent = 0;
        const durations = [];
        let seq = 0;
        const firstCell = () => document.querySelector(".monitor-table tbody tr .cell-value");
        const flashes = new Set();
        const end = performance.now() + seconds * 1000;
        const channel = new MessageChannel();
        let started = 0;
        channel.port1.onmessage = () => {
          durations.push(performance.now() - started);
          const cell = firstCell();
          if (cell?.classList.contains("flash")) flashes.add(cell);
          if (performance.now() < end) setTimeout(deliver, 0);
          else {
            observer.disconnect();
            resolve({ sent, durations, longTasks, flashes: flashes.size, perSecond: sent / seconds });
          }
        };
        // One delivery: a batch of values for consecutive rows, as the shell hands them over.
        const deliver = () => {
          started = performance.now();
          for (let i = 0; i < perDelivery; i++, seq++) {
            window.__scripted.emit("data-change", { connection_id: "c2", node_id: `ns=2;s=Big.${seq % rows}`, value: seq, status: "Good", source_timestamp: null });
          }
          sent += perDelivery;
          channel.port2.postMessage(0);
        };
        deliver();
      }),
    { rows: ROWS, seconds: 5, perDelivery: 500 },
  );
  const longTaskText = figures.longTasks.length ? `${figures.longTasks.length}, longest ${Math.max(...figures.longTasks).toFixed(1)} ms` : "none";
  console.log(
    `monitors: ${ROWS} live rows, deliveries of 500 values back to back for 5 s: ${Math.round(figures.perSecond)} values/s applied; ` +
      `deliveries ${figures.durations.length}, the first (values drawn into the rows' spinners) ${figures.durations[0].toFixed(1)} ms, longest of the others ${Math.max(...figures.durations.slice(1)).toFixed(1)} ms, median ${figures.durations.slice(1).sort((a, b) => a - b)[Math.floor(figures.durations.length / 2)].toFixed(1)} ms; tasks over 50 ms: ${longTaskText}; distinct flash elements seen on one row: ${figures.flashes}`,
  );
} finally {
  await close();
}
process.exit(0);
