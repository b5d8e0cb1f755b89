// The Browser and Monitors views in Debian's Chromium against the scripted bridge and a small
// scripted address space (e2e/fakeServer.mjs): the states a real server cannot easily produce.
//
//   node e2e/views.e2e.mjs [--dist DIR] [--shots DIR]
import { join } from "node:path";
import { installFakeServer } from "./fakeServer.mjs";
import { APP_INFO, argValue, check, connection, expectEqual, finish, openPage, SETTINGS, settled, UP_TO_DATE, WAIT_MS, watchdog } from "./harness.mjs";

watchdog("views e2e", 840_000);

const scenario = {
  appInfo: APP_INFO,
  connections: [
    connection("c1", "Line 1 PLC", { pinned: true }),
    connection("c2", "Boiler house", { connected: true, status: "connected" }),
    connection("c5", "Tank farm", { connected: true, status: "connected" }),
  ],
  settings: SETTINGS,
  updateCheck: UP_TO_DATE,
  maximized: false,
  delays: {},
};

const { page, context, base, calls, pageErrors, close } = await openPage({ scenario, viewport: { width: 1280, height: 800 } });
// Later checks build on earlier ones, so waits are generous: a loaded machine must not fail a chain.
context.setDefaultTimeout(WAIT_MS);
async function waitFor(page, fn, arg, what) {
  try {
    await page.waitForFunction(fn, arg, { timeout: WAIT_MS });
  } catch {
    throw new Error(`waiting for ${what}`);
  }
}
await context.addInitScript(installFakeServer, { bigChildren: 40 });
await context.addInitScript(() => {
  if (!sessionStorage.getItem("seeded")) {
    sessionStorage.setItem("seeded", "1");
    localStorage.setItem("vl.split.leftPct", "95");
  }
});
const shots = argValue("--shots");
const shot = async (name) => shots && (await page.screenshot({ path: join(shots, `${name}.png`) }));
const text = (sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const texts = (sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), sel);
const callsOf = async (cmd, pred = () => true) => (await calls()).filter((c) => c.cmd === cmd && pred(c.args));
const emit = (connection_id, node_id, value) =>
  page.evaluate((e) => window.__scripted.emit("data-change", { ...e, status: "Good", source_timestamp: null }), { connection_id, node_id, value });
const row = (name) => page.locator(".tree-row", { has: page.locator(".tree-name", { hasText: new RegExp(`^${name}$`) }) });
const twist = (name) => row(name).locator(".tree-twist");
const detailTitle = () => text(".detail h2");

await page.goto(`${base}/index.html`);
await page.waitForSelector(".conn-item");

try {
  await check("browser: empty states without a connection and for one that is not connected", async () => {
    await page.click(".nav-item >> text=Browser");
    // The Browser's mark is drawn, not a character: the machine's fonts may lack it.
    expectEqual(await page.locator(".view-browser .empty-state > .glyph svg").count(), 1, "mark");
    expectEqual(await texts(".view-browser .empty-state > *"), ["", "no active connection", "select a connected server from the sidebar"], "no connection");
    expectEqual(await text(".view-browser .view-title"), "~ browser", "title");
    await page.click(".conn-item >> text=Line 1 PLC");
    expectEqual(await texts(".view-browser .empty-state > *"), ["", "connection is not active", "reconnect from the servers view"], "not connected");
  });

  await check("tree: the root opens with its children probed; a failed probe loses the +", async () => {
    await page.click(".conn-item >> text=Boiler house");
    await row("Boiler").waitFor();
    await waitFor(page, () => document.querySelectorAll(".tree-twist").length === 6 && !document.querySelector(".braille-label"), undefined, "probes");
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll(".tree-row")].map((r) => [r.querySelector(".tree-twist").textContent, r.querySelector(".tree-icon").className, r.textContent, r.title]),
    );
    expectEqual(rows, [
      ["−", "tree-icon node-class-object", "−▣Objects", "ns=0;i=85"],
      ["+", "tree-icon node-class-object", "+▣Boiler", "ns=2;s=Boiler"],
      ["+", "tree-icon node-class-object", "+▣Big", "ns=2;s=Big"],
      ["+", "tree-icon node-class-variable", "+◆Points", "ns=2;s=Points"],
      ["+", "tree-icon node-class-object", "+▣Slash/Node", "ns=2;s=a/b"],
      ["", "tree-icon node-class-object", "▣Broken", "ns=2;s=Broken"],
    ], "rows");
    expectEqual(await page.getAttribute(".view-browser .select", "title"), "address space root", "root choice title");
    expectEqual(await text(".view-browser .view-title .path"), "Boiler house", "connection name");
    expectEqual((await callsOf("decode_node_value", (a) => a.nodeId === "ns=0;i=85")).length, 0, "root value not decoded");
  });

  await check("split: a stored 95 opens at 80; keys nudge and store; double click resets", async () => {
    const width = () => page.evaluate(() => Math.round((document.querySelector(".tree-pane").getBoundingClientRect().width / document.querySelector(".browser-split").getBoundingClientRect().width) * 100));
    // 80 %, unless that leaves the detail less than its 240 px (and the divider its 8): the tree gives way.
    const opening = await page.evaluate(() => {
      const split = document.querySelector(".browser-split").getBoundingClientRect().width;
      const tree = document.querySelector(".tree-pane").getBoundingClientRect().width;
      const detail = document.querySelector(".detail-pane").getBoundingClientRect();
      return [Math.round(tree), Math.round(Math.min(0.8 * split, split - 248)), detail.right <= document.querySelector(".browser-split").getBoundingClientRect().right + 0.5];
    });
    expectEqual(opening, [opening[1], opening[1], true], "opening width, the detail inside the view");
    await page.focus(".split-divider");
    await page.keyboard.press("Shift+ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await waitFor(page, () => localStorage.getItem("vl.split.leftPct") === "74", undefined, "74 stored after the keys");
    await page.dblclick(".split-divider");
    expectEqual(await width(), 42, "after a double click");
    expectEqual(await page.getAttribute(".split-divider", "title"), "drag to resize · double-click to reset · ←/→ to nudge", "divider title");
  });

  await check("node detail: attributes, value, status badge, text never read as HTML", async () => {
    await twist("Boiler").click();
    await row("Name").click();
    await waitFor(page, () => document.querySelector(".detail h2")?.textContent === "Name", undefined, "the detail");
    expectEqual(await text(".value-text"), "<b>boiler</b> one", "value as text");
    expectEqual(await page.locator(".detail b, .detail i").count(), 0, "no markup from data");
    expectEqual(await texts(".detail .row .badge"), ["Variable", "String"], "badges");
    expectEqual(await texts(".detail-key"), ["node id", "browse name", "display name", "data type"], "grid keys");
    expectEqual(await text(".attributes .panel-title"), "attributes · 3", "attributes title");
    expectEqual(await texts(".attr-val"), ["Variable", "3", "a <i>node</i>"], "attribute values");
    await row("Enabled").click();
    await waitFor(page, () => document.querySelector(".value-block .badge.red")?.textContent === "Uncertain", undefined, "the status badge");
    expectEqual(await page.locator(".tree-row.selected").count(), 1, "one selected row");
  });

  await check("live values replace the read one by connection and node id, each with a new flash", async () => {
    await row("Temperature").click();
    await waitFor(page, () => document.querySelector(".value-text")?.textContent === "71.5", undefined, "the read value");
    await emit("c5", "ns=2;s=Boiler.Temperature", 1);
    await settled(page);
    expectEqual(await text(".value-text"), "71.5", "another connection's value");
    await emit("c2", "ns=2;s=Boiler.Temperature", 72.25);
    await waitFor(page, () => document.querySelector(".value-text.flash")?.textContent === "72.25", undefined, "the live value");
    const first = await page.evaluate(() => document.querySelector(".value-text"));
    await emit("c2", "ns=2;s=Boiler.Temperature", 72.25);
    await waitFor(page, (el) => ![null, el].includes(document.querySelector(".value-text.flash")), first, "a new flash element");
  });

  await check("an array of structures opens into element rows; an element shows its fields from one decode", async () => {
    await twist("Points").click();
    await row("\\[1\\] Point").waitFor();
    expectEqual(await texts('.tree-row[title^="ns=2;s=Points#"] .tree-twist'), ["", "", ""], "element twists");
    const before = (await callsOf("decode_node_value", (a) => a.nodeId === "ns=2;s=Points")).length;
    await row("\\[1\\] Point").click();
    await waitFor(page, () => document.querySelector(".detail h2")?.textContent === "[1]", undefined, "the element");
    expectEqual(await texts(".detail .row .badge"), ["Point", "3 elements"], "badges");
    expectEqual(await texts(".detail-val"), ["ns=2;s=Points", "Point"], "grid");
    expectEqual(await text(".decoded-struct .panel-title"), "fields · 3", "fields title");
    expectEqual(await texts(".decoded-field"), ["XDouble1.5", "YDouble-1", "LabelStringp1"], "fields");
    expectEqual((await callsOf("decode_node_value", (a) => a.nodeId === "ns=2;s=Points")).length - before, 1, "one decode");
    await shot("browser-element");
  });

  await check("a failed browse shows its text under the row; find opens ancestors and selects", async () => {
    await twist("Slash/Node").click();
    await row("Inner").waitFor();
    await page.fill(".tree-filter", "setpoint");
    await twist("Boiler").click(); // closed: find must open it again
    await page.press(".tree-filter", "Enter");
    await waitFor(page, () => document.querySelector(".tree-row.selected")?.title === "ns=2;s=Boiler.Setpoint", undefined, "the find");
    expectEqual(await text(".tree-row.selected .tree-hl"), "Setpoint", "highlight");
    await waitFor(page, () => document.querySelector(".detail h2")?.textContent === "Setpoint", undefined, "the detail of the match");
    expectEqual(await text(".value-text"), "9223372036854775807", "Int64 digits kept");
    await page.click(".find-clear");
    expectEqual(await page.inputValue(".tree-filter"), "", "find cleared");
  });

  await check("a long value offers its whole text in a dialog that Escape closes", async () => {
    await row("Long").click();
    await page.waitForSelector(".value-more");
    await page.click(".value-more");
    expectEqual(await text(".modal-title"), "value · Long", "title");
    expectEqual((await text(".full-value")).length, 3000, "whole value");
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
    expectEqual(await focused(), "close", "the focus is in the dialog");
    await page.keyboard.press("Tab");
    expectEqual(await focused(), "whole value", "Tab reaches the value");
    await page.keyboard.press("End");
    await waitFor(page, () => document.querySelector(".full-value-modal .modal-body").scrollTop > 0, undefined, "End to scroll the value");
    await page.keyboard.press("Tab");
    expectEqual(await focused(), "close", "Tab goes round inside the dialog");
    await page.keyboard.press("Escape");
    await waitFor(page, () => !document.querySelector(".full-value"), undefined, "the dialog to close on Escape");
    expectEqual(await page.evaluate(() => document.activeElement?.classList.contains("value-more")), true, "the focus is back on the opener");
  });

  await check("root choice, and the browse memory per connection", async () => {
    await page.fill(".tree-filter", "obj");
    await page.click(".view-browser .select");
    await page.click(".select-option >> text=Types");
    await row("ObjectTypes").waitFor();
    await twist("ObjectTypes").click();
    await row("BaseObjectType").click();
    await page.click(".conn-item >> text=Tank farm");
    await row("ObjectTypes").waitFor();
    expectEqual(await page.evaluate(() => document.querySelectorAll(".tree-row").length), 3, "a new tree");
    expectEqual(await page.inputValue(".tree-filter"), "obj", "a connection without a record keeps root and find text");
    await page.click(".conn-item >> text=Boiler house");
    await row("BaseObjectType").waitFor();
    expectEqual(await text(".view-browser .select-label"), "Types", "root");
    expectEqual(await page.inputValue(".tree-filter"), "obj", "find text");
    await waitFor(page, () => document.querySelector(".tree-row.selected")?.title === "i=58", undefined, "the selection");
    await page.fill(".tree-filter", "");
    await page.click(".view-browser .select");
    await page.click(".select-option >> text=Objects");
    await row("Boiler").waitFor();
  });

  await check("add to monitors: the first save makes a group, a second group brings the picker", async () => {
    await twist("Boiler").click();
    const add = async (name) => {
      await row(name).click();
      await waitFor(page, (n) => document.querySelector(".detail h2")?.textContent === n, name, `the detail of ${name}`);
      await page.click(".detail .btn-primary");
    };
    for (const name of ["Temperature", "Setpoint", "Name"]) {
      await add(name);
      await page.waitForSelector(".detail .badge.green");
    }
    await page.evaluate(() => {
      window.__fake.monitors.push({ id: "m9", connection_id: "c2", name: "spare" });
      window.__fake.saved.push({ id: "n99", connection_id: "c2", monitor_id: "m1", node_id: "ns=0;i=2258", browse_name: "CurrentTime", display_name: "CurrentTime", data_type: "DateTime", monitored: true });
    });
    await add("Raw"); // one group known when clicked: saved at once; the reload after it brings the second
    await page.waitForSelector(".detail .badge.green");
    expectEqual(await text(".detail .badge.green"), "◉ in monitors", "badge");
    await add("History");
    await page.waitForSelector(".picker-modal");
    expectEqual(await texts(".picker-modal .result-item"), ["defaultcurrent", "spare"], "picker");
    expectEqual(await text(".picker-modal .modal-title"), "add to monitor", "picker title");
    await page.click(".picker-modal .result-item >> text=default");
    await page.waitForSelector(".picker-modal", { state: "detached" });
    await page.waitForSelector(".detail .badge.green");
    const saves = await callsOf("save_node");
    expectEqual(saves.map((c) => c.args.monitorId), ["", "m1", "m1", "m1", "m1"], "groups sent");
    await row("Enabled").click();
    await waitFor(page, () => document.querySelector(".detail h2")?.textContent === "Enabled", undefined, "Enabled");
    await page.click(".detail .btn-primary");
    await page.waitForSelector(".picker-modal");
    await page.keyboard.press("Escape");
    await waitFor(page, () => !document.querySelector(".picker-modal"), undefined, "the picker to close on Escape");
    await page.click(".detail .btn-primary");
    await page.click(".picker-modal .icon-btn.danger");
    expectEqual(await page.locator(".picker-modal").count(), 0, "picker cancelled");
    await shot("browser");
  });

  await check("monitors: rows, make all live, live values matched by the normalised id, ages", async () => {
    await page.click(".nav-item >> text=Monitors");
    await page.waitForSelector(".monitor-table tbody tr");
    expectEqual(await text(".view-monitors .view-title .path"), "1 live · 6 saved · default", "header");
    expectEqual(await text(".method-badge"), "▤ subscription", "mode pill");
    expectEqual(await page.getAttribute(".toolbar-left .icon-btn", "title"), "make all live", "all toggle");
    await page.click(".toolbar-left .icon-btn.primary");
    await waitFor(page, () => document.querySelector(".view-monitors .path")?.textContent.startsWith("6 live"), undefined, "all live");
    expectEqual(await page.getAttribute(".toolbar-left .icon-btn", "title"), "turn all off", "all toggle after");
    await emit("c2", "i=2258", "2026-01-02T03:04:05.000Z");
    await emit("c2", "ns=2;s=Boiler.Temperature", 80);
    await emit("c2", "ns=2;s=Boiler.Raw", "AAAA");
    await emit("c2", "ns=2;s=Boiler.History", [1, 2]);
    await waitFor(
      page,
      () => ["2026-01-02T03:04:05.000Z", "[1,2]"].every((t) => [...document.querySelectorAll(".monitor-table .cell-value")].some((c) => c.textContent === t)),
      undefined,
      "the normalised match and the last value sent",
    );
    const cells = await page.evaluate(() =>
      [...document.querySelectorAll(".monitor-table tbody tr")].map((tr) => [tr.children[1].textContent, tr.children[4].textContent, tr.children[4].firstElementChild?.title ?? "", tr.children[6].textContent]),
    );
    expectEqual(cells.find((c) => c[0] === "Temperature"), ["Temperature", "80", "click to edit", "now"], "temperature");
    expectEqual(cells.find((c) => c[0] === "History")?.[2], "array values cannot be written", "array hint");
    expectEqual(cells.find((c) => c[0] === "Setpoint")?.[3], "—", "no arrival yet");
    await shot("monitors");
  });

  const writes = () => page.evaluate(() => window.__fake.writes.map((w) => w.map((e) => [e.node_id, e.data_type, typeof e.value === "bigint" ? `${e.value}n` : e.value])));
  const valueCell = (name) => page.locator(".monitor-table tbody tr", { hasText: name }).locator(".value-display");

  await check("row edit: parse errors, a bad status, a good write, exact Int64 digits", async () => {
    await valueCell("Temperature").click();
    expectEqual(await page.inputValue(".value-edit .input"), "80", "draft");
    await page.fill(".value-edit .input", "abc");
    await page.press(".value-edit .input", "Enter");
    expectEqual(await text(".value-edit-error"), "✗ not a valid Double", "parse error");
    await page.fill(".value-edit .input", "999");
    await page.press(".value-edit .input", "Enter");
    await waitFor(page, () => document.querySelector(".value-edit-error")?.textContent === "✗ BadOutOfRange", undefined, "the bad status");
    await page.fill(".value-edit .input", "81.5");
    await page.press(".value-edit .input", "Enter");
    await waitFor(page, () => !document.querySelector(".value-edit"), undefined, "the edit to end");
    await emit("c2", "ns=2;s=Boiler.Setpoint", 1);
    await valueCell("Setpoint").click();
    await page.fill(".value-edit .input", "9223372036854775806");
    await page.press(".value-edit .input", "Enter");
    await waitFor(page, () => !document.querySelector(".value-edit"), undefined, "the Int64 edit to end");
    // Beyond 2^53 below zero too: the page checks no range and sends the digits as typed.
    await valueCell("Setpoint").click();
    await page.fill(".value-edit .input", "-9007199254740993");
    await page.press(".value-edit .input", "Enter");
    await waitFor(page, () => !document.querySelector(".value-edit"), undefined, "the negative Int64 edit to end");
    // An empty text is a String like any other.
    await emit("c2", "ns=2;s=Boiler.Name", "one");
    await valueCell("Name").click();
    await page.fill(".value-edit .input", "");
    await page.press(".value-edit .input", "Enter");
    await waitFor(page, () => !document.querySelector(".value-edit"), undefined, "the empty String edit to end");
    expectEqual((await writes()).slice(-5), [
      [["ns=2;s=Boiler.Temperature", "Double", 999]],
      [["ns=2;s=Boiler.Temperature", "Double", 81.5]],
      [["ns=2;s=Boiler.Setpoint", "Int64", "9223372036854775806n"]],
      [["ns=2;s=Boiler.Setpoint", "Int64", "-9007199254740993n"]],
      [["ns=2;s=Boiler.Name", "String", ""]],
    ], "writes");
    await valueCell("Name").click();
    await page.keyboard.press("Escape");
    await waitFor(page, () => !document.querySelector(".value-edit"), undefined, "Escape to end the edit");
  });

  await check("a value that is not Good: yellow when uncertain, red when bad, its whole text and status as the hint", async () => {
    const look = (name) =>
      page.evaluate((n) => {
        const tr = [...document.querySelectorAll(".monitor-table tbody tr")].find((r) => r.children[1].textContent === n);
        const v = tr?.querySelector(".cell-value");
        return v ? [v.textContent, getComputedStyle(v).color, v.title] : null;
      }, name);
    const emitStatus = (node_id, value, status) =>
      page.evaluate((e) => window.__scripted.emit("data-change", { ...e, source_timestamp: null }), { connection_id: "c2", node_id, value, status });
    await emitStatus("ns=2;s=Boiler.Temperature", 1.25, "UncertainLastUsableValue");
    await waitFor(page, () => document.querySelector(".monitor-table .cell-value.uncertain")?.textContent === "1.25", undefined, "the uncertain value");
    expectEqual(await look("Temperature"), ["1.25", "rgb(227, 179, 65)", "1.25\nUncertainLastUsableValue"], "uncertain");
    await emitStatus("ns=2;s=Boiler.Temperature", 2.5, "BadCommunicationError");
    await waitFor(page, () => document.querySelector(".monitor-table .cell-value.bad")?.textContent === "2.5", undefined, "the bad value");
    expectEqual(await look("Temperature"), ["2.5", "rgb(248, 81, 73)", "2.5\nBadCommunicationError"], "bad");
    await emitStatus("ns=2;s=Boiler.Temperature", 80, "Good");
    await waitFor(page, () => [...document.querySelectorAll(".monitor-table .cell-value")].some((v) => v.textContent === "80" && v.className === "cell-value flash"), undefined, "the good value");
    expectEqual(await look("Temperature"), ["80", "rgb(86, 212, 221)", "80"], "good");
  });

  await check("a connection the core lost reads as lost without a click, and live again after connect", async () => {
    const setState = (connected, status) =>
      page.evaluate(([c, st]) => Object.assign(window.__scripted.state.connections.find((x) => x.id === "c2"), { connected: c, status: st }), [connected, status]);
    await setState(false, "error: connection lost: BadConnectionClosed");
    await waitFor(
      page,
      () =>
        !document.querySelector(".view-monitors .view-actions .braille-label") &&
        [...document.querySelectorAll(".monitor-table tbody tr")].every(
          (tr) => tr.querySelector(".icon-btn").title === "will resume when the connection is active" && tr.children[4].textContent === "—",
        ),
      undefined,
      "the lost state in the rows",
    );
    expectEqual(await text(".view-monitors .path"), "0 live · 6 saved · default", "header");
    await page.click(".nav-item >> text=Servers");
    const boiler = page.locator(".servers-table tr", { hasText: "Boiler house" });
    expectEqual(await boiler.locator(".badge").getAttribute("class"), "badge red", "the row's badge");
    expectEqual(await boiler.locator(".badge").textContent(), "● error: connection lost: BadConnectionClosed", "the row's status");
    await boiler.locator('[aria-label="connect"]').click();
    await waitFor(page, () => [...document.querySelectorAll(".servers-table .badge.green")].some((b) => b.closest("tr").textContent.includes("Boiler house")), undefined, "connected again");
    await page.click(".nav-item >> text=Monitors");
    await waitFor(
      page,
      () =>
        document.querySelector(".view-monitors .view-actions .braille-label")?.textContent === "streaming" &&
        [...document.querySelectorAll(".monitor-table tbody tr")].every((tr) => tr.querySelector(".icon-btn").title === "stop monitoring"),
      undefined,
      "the rows live again",
    );
  });

  await check("snapshot: capture with a failed read, edit an entry, upload with ticks, byte strings sent as hex", async () => {
    await page.evaluate(() => (window.__fake.readStatus["ns=2;s=Boiler.Name"] = "BadNotReadable"));
    await page.click('[aria-label="capture snapshot"]');
    await waitFor(page, () => !!document.querySelector(".view-monitors .path .path-icon"), undefined, "the snapshot");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("vl.snapshot.m1")));
    expectEqual(Object.keys(stored), ["connection_id", "monitor_id", "captured_at", "entries"], "members");
    expectEqual(stored.entries.map((e) => [e.display_name, e.text, e.ok]), [
      ["Temperature", "71.5", true], ["Setpoint", "9223372036854775807", true], ["Name", "", false], ["CurrentTime", "—", true],
      ["Raw", "AAAA", true], ["History", "[1,2,3]", true],
    ], "entries");
    expectEqual(await page.getAttribute('[aria-label="upload snapshot values"]', "title"), "upload snapshot values (6 values)", "upload title");
    await emit("c2", "ns=2;s=Boiler.Temperature", 81.5);
    // 71.5 against the live 81.5 differs; 81.50 against it does not (values, not spellings).
    const snapCell = page.locator(".monitor-table tbody tr", { hasText: "Temperature" }).locator("td:nth-child(6) .value-display");
    expectEqual(await snapCell.locator(".cell-value.diff").count(), 1, "differs");
    await snapCell.click();
    await page.fill(".value-edit .input", "x");
    await page.press(".value-edit .input", "Enter");
    expectEqual(await text(".value-edit-error"), "✗ not a valid Double", "snapshot parse error");
    await page.fill(".value-edit .input", "81.50");
    await page.press(".value-edit .input", "Enter");
    await waitFor(page, () => !document.querySelector(".value-edit"), undefined, "the snapshot edit to end");
    expectEqual(await snapCell.locator(".cell-value.diff").count(), 0, "same value");
    await page.click('[aria-label="upload snapshot values"]');
    await page.waitForSelector(".modal-wide");
    const lines = () => page.evaluate(() => [...document.querySelectorAll(".snap-table tbody tr")].map((tr) => [tr.children[1].textContent, tr.querySelector(".snap-check").checked, tr.querySelector(".snap-check").disabled, tr.children[4].textContent]));
    expectEqual(await lines(), [
      ["Temperature", true, false, ""], ["Setpoint", true, false, ""], ["Name", false, false, "read failed"],
      ["CurrentTime", false, false, "no value captured"], ["Raw", true, false, ""], ["History", true, false, ""],
    ], "lines");
    await shot("upload");
    // History's "[1,2,3]" is no Double: it stays in red and the dialog stays. CurrentTime was read
    // without a value: its "—" is not offered for writing.
    await page.click('[aria-label="write selected values"]');
    await waitFor(page, () => document.querySelectorAll(".snap-table td.green").length === 3, undefined, "the write results");
    expectEqual((await lines()).map((l) => l[3]), ["Good", "Good", "read failed", "no value captured", "Good", "not a valid Double"], "statuses");
    expectEqual((await writes()).at(-1), [
      ["ns=2;s=Boiler.Temperature", "Double", 81.5], ["ns=2;s=Boiler.Setpoint", "Int64", "9223372036854775807n"], ["ns=2;s=Boiler.Raw", "ByteString", "0x000000"],
    ], "uploaded");
    await page.click('.modal-wide [title="select none"]');
    await page.click(".snap-table tbody tr:nth-child(1) .snap-check");
    await page.click('[aria-label="write selected values"]');
    await page.waitForSelector(".modal-wide", { state: "detached" });
  });

  await check("replace confirmation, clear, and a stored snapshot that is not JSON", async () => {
    await page.click('[aria-label="capture snapshot"]');
    await page.waitForSelector(".modal-confirm");
    expectEqual(await text(".modal-confirm .modal-title"), "replace snapshot?", "title");
    await page.click('.modal-confirm [title="replace"]');
    await page.waitForSelector(".modal-confirm", { state: "detached" });
    await page.click('[aria-label="clear snapshot"]');
    expectEqual(await page.evaluate(() => localStorage.getItem("vl.snapshot.m1")), null, "cleared");
    expectEqual(await page.isDisabled('[aria-label="upload snapshot values"]'), true, "upload disabled");
    await page.evaluate(() => localStorage.setItem("vl.snapshot.m9", "{oops"));
    await page.click(".view-monitors .select");
    await page.click(".select-option >> text=spare");
    await page.waitForSelector(".view-monitors .empty-state");
    expectEqual(await page.isDisabled('[aria-label="clear snapshot"]'), true, "clear disabled");
    expectEqual(await page.evaluate(() => localStorage.getItem("vl.snapshot.m9")), "{oops", "left in place");
    await page.click(".view-monitors .select");
    await page.click(".select-option >> text=default");
  });

  await check("groups: create with the core's refusal, delete keeps the snapshot until the delete succeeded", async () => {
    await page.click(".view-monitors .select");
    await page.click(".select-option >> text=+ new monitor…");
    await page.fill(".modal-create .input", " spare ");
    await page.press(".modal-create .input", "Enter");
    await waitFor(page, () => document.querySelector(".modal-create .red")?.textContent === "✗ monitor group 'spare' already exists", undefined, "the refusal");
    await page.fill(".modal-create .input", "line-2");
    await page.click('.modal-create [title="create"]');
    await page.waitForSelector(".modal-create", { state: "detached" });
    expectEqual(await text(".view-monitors .select-label"), "line-2", "new group shown");
    await page.click(".view-monitors .select");
    await page.click(".select-option >> text=default");
    await page.click('[aria-label="capture snapshot"]');
    await waitFor(page, () => localStorage.getItem("vl.snapshot.m1") !== null, undefined, "the snapshot");
    await page.evaluate(() => (window.__fake.failDelete = true));
    await page.click('[aria-label="delete monitor group"]');
    expectEqual(await text(".modal-confirm .confirm-text"), "Delete “default” and its 6 saved nodes?", "confirmation");
    await page.click('.modal-confirm [title="delete"]');
    await page.waitForSelector(".modal-confirm", { state: "detached" });
    expectEqual(await page.evaluate(() => localStorage.getItem("vl.snapshot.m1") !== null), true, "kept after a failed delete");
    await page.evaluate(() => (window.__fake.failDelete = false));
    await page.click('[aria-label="delete monitor group"]');
    await page.click('.modal-confirm [title="delete"]');
    await waitFor(page, () => localStorage.getItem("vl.snapshot.m1") === null, undefined, "the snapshot to go");
  });

  await check("monitors: empty states", async () => {
    await page.click(".conn-item >> text=Tank farm");
    expectEqual(await texts(".view-monitors .empty-state > *"), ["◎", "no monitor group", "create a monitor group for “Tank farm” to start saving nodes", "new monitor group"], "no group");
  });

  await check("no script error and no content-security violation", async () => {
    expectEqual(pageErrors, [], "page errors");
    expectEqual(await page.evaluate(() => window.__scripted.violations), [], "violations");
  });
} finally {
  await close();
}
finish();
