// The built page in Debian's Chromium, served on 127.0.0.1 under the content-security policy the
// shell uses, against a scripted bridge: window chrome, sidebar, zoom, accent and the dialog grip.
//
//   node e2e/page.e2e.mjs [--dist DIR] [--screenshot FILE]
// Without --dist the page is built into a temporary folder first.
import { APP_INFO, argValue, check, checkClean, connection, expectEqual, finish, names, openPage, SETTINGS, tempDir, UP_TO_DATE, waitFor, watchdog } from "./harness.mjs";
import { join } from "node:path";

watchdog("page e2e", 840_000);

const scenario = {
  appInfo: APP_INFO,
  connections: [
    connection("c1", "Line 1 PLC", { pinned: true }),
    connection("c2", "Boiler house", { connected: true, status: "connected" }),
    connection("c3", "Packaging <b>cell</b>", { pinned: true, status: "error: BadTimeout: no answer" }),
    connection("c4", "Archive", {}),
  ],
  settings: SETTINGS,
  updateCheck: UP_TO_DATE,
  maximized: false,
  delays: {},
  hold: { reconnect: true },
};

const { page, base, calls, pageErrors, close } = await openPage({ scenario });
const cssVar = (name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

try {
  await page.goto(`${base}/index.html`);
  await page.waitForSelector(".app .sidebar .conn-item");
  await waitFor(page, () => document.querySelector(".sidebar-commit")?.textContent === "627a4d9", undefined, "the app info");

  await check("start: zoom reset first, then the five loads in order, then data-change", async () => {
    const seen = (await calls()).map((c) => (c.cmd === "listen" ? `listen ${c.args.event}` : c.cmd));
    expectEqual(seen[0], names.commands.setZoom, "first call");
    const loads = ["list_connections", "list_saved_nodes", "list_monitors", "get_connection_settings", "check_for_updates", "listen data-change"];
    // Later reads of the connection list (the page keeps watching their states) come after these.
    expectEqual(seen.filter((c) => loads.includes(c)).slice(0, loads.length), loads, "start loads");
    for (const c of [names.commands.isMaximized, `listen ${names.resizedEvent}`, "get_app_info"]) {
      if (!seen.includes(c)) throw new Error(`missing call ${c}`);
    }
    expectEqual((await calls())[0].args, { value: 1 }, "zoom argument");
  });

  await check("title bar: drag region, icon, centred title, window buttons", async () => {
    const t = await page.evaluate((attr) => {
      const bar = document.querySelector(".titlebar");
      const icon = bar.querySelector("img.titlebar-icon");
      const title = bar.querySelector(".titlebar-title");
      const barBox = bar.getBoundingClientRect();
      const titleBox = title.getBoundingClientRect();
      return {
        drag: bar.getAttribute(attr),
        height: barBox.height,
        icon: [icon.alt, icon.draggable, icon.naturalWidth, icon.getBoundingClientRect().width, icon.src.startsWith("data:image/png;base64,")],
        title: title.textContent,
        accent: bar.querySelector(".titlebar-title-accent").textContent,
        centred: Math.abs(titleBox.left + titleBox.width / 2 - (barBox.left + barBox.width / 2)) < 1,
        buttons: [...bar.querySelectorAll(".titlebar-buttons button")].map((b) => [b.title, b.getAttribute("aria-label"), b.getBoundingClientRect().width]),
        chip: !!bar.querySelector(".zoom-chip"),
        strips: [...document.querySelectorAll(".resize-strip")].map((s) => s.getAttribute(attr)),
      };
    }, names.dragRegionAttribute);
    expectEqual(t.drag, "deep", "drag marker");
    expectEqual(t.height, 40, "height");
    expectEqual(t.icon, ["Vellora", false, 64, 18, true], "icon");
    expectEqual([t.title, t.accent, t.centred], ["Vellora", "Ve", true], "title");
    expectEqual(t.buttons, [["Minimize", "Minimize", 46], ["Maximize", "Maximize", 46], ["Close", "Close", 46]], "buttons");
    expectEqual(t.chip, false, "zoom chip at 100 %");
    expectEqual(t.strips, Array(8).fill("false"), "resize strips");
  });

  await check("Maximize turns to Restore after the resize notification, and back", async () => {
    await page.click('.titlebar button[title="Maximize"]');
    await page.waitForSelector('.titlebar button[title="Restore"][aria-label="Restore"]');
    await page.click('.titlebar button[title="Restore"]');
    await page.waitForSelector('.titlebar button[title="Maximize"]');
    const n = (await calls()).filter((c) => c.cmd === names.commands.isMaximized).length;
    expectEqual(n, 3, "maximized queries (start and two resizes)");
  });

  await check("edges show resize cursors", async () => {
    const cursors = await page.evaluate(() =>
      [[3, 400], [1237, 400], [600, 2], [600, 817], [2, 2], [1237, 817], [1237, 2], [2, 817]].map(
        ([x, y]) => getComputedStyle(document.elementFromPoint(x, y)).cursor,
      ),
    );
    expectEqual(cursors, ["ew-resize", "ew-resize", "ns-resize", "ns-resize", "nwse-resize", "nwse-resize", "nesw-resize", "nesw-resize"], "cursors");
  });

  await check("sidebar: version, pinned and connected rows with their dots and toggles, footer count", async () => {
    const s = await page.evaluate(() => ({
      version: document.querySelector(".sidebar-version-line").textContent,
      versionTitle: document.querySelector(".sidebar-version").title,
      nav: [...document.querySelectorAll(".sidebar-nav .nav-item")].map((n) => [n.textContent, n.classList.contains("active")]),
      rows: [...document.querySelectorAll(".conn-item")].map((r) => [
        r.querySelector(".conn-name").textContent,
        r.title,
        r.querySelector(".status-dot").className,
        r.querySelector(".conn-toggle").title,
      ]),
      footer: document.querySelector(".sidebar-footer").textContent,
      keeps: [...document.querySelectorAll(".main > .view-keep")].map((k) => k.className),
    }));
    expectEqual([s.version, s.versionTitle], ["v0.2", "About Vellora"], "version button");
    expectEqual(s.nav, [["▚Servers", true], ["Browser", false], ["◉Monitors", false]], "navigation");
    expectEqual(s.rows, [
      ["Line 1 PLC", "opc.tcp://127.0.0.1:4840/c1", "status-dot", "connect"],
      ["Boiler house", "opc.tcp://127.0.0.1:4840/c2", "status-dot on", "disconnect"],
      ["Packaging <b>cell</b>", "opc.tcp://127.0.0.1:4840/c3", "status-dot error", "connect"],
    ], "rows");
    expectEqual(s.footer, "opc ua client1 up", "footer");
    expectEqual(s.keeps, ["view-keep on", "view-keep", "view-keep"], "view sections");
  });

  await page.screenshot({ path: argValue("--screenshot") ?? join(tempDir("vellora-shot-"), "page.png") });

  await check("a row's toggle connects without selecting the row, with the spinner while it runs", async () => {
    const row = page.locator(".conn-item", { hasText: "Line 1 PLC" });
    await row.hover();
    await row.locator(".conn-toggle").click();
    // The answer is held until the spinner has been seen, however slowly the machine runs.
    await row.locator(".conn-busy .braille-glyph").waitFor();
    await page.evaluate(() => window.__scripted.release("reconnect"));
    await waitFor(page, () => document.querySelector(".sidebar-up").textContent === "2 up", undefined, "2 up");
    await row.locator(".conn-toggle[title=disconnect]").waitFor();
    const c = await calls();
    const reconnect = c.findIndex((x) => x.cmd === "reconnect");
    expectEqual(c[reconnect].args, { connId: "c1" }, "reconnect arguments");
    if (!c.slice(reconnect).some((x) => x.cmd === "list_connections")) throw new Error("no reload after the toggle");
    expectEqual(await page.locator(".conn-item.active").count(), 0, "selected rows");
  });

  await check("clicking a row selects it and switches from Servers to Browser; navigation switches views", async () => {
    await page.click(".conn-item >> text=Boiler house");
    await page.waitForSelector(".conn-item.active >> text=Boiler house");
    const keeps = () => page.evaluate(() => [...document.querySelectorAll(".main > .view-keep")].map((k) => k.classList.contains("on")));
    expectEqual(await keeps(), [false, true, false], "after the row");
    await page.click(".nav-item >> text=Monitors");
    expectEqual(await keeps(), [false, false, true], "after Monitors");
    await page.click(".conn-item >> text=Line 1 PLC");
    expectEqual(await keeps(), [false, false, true], "a row from Monitors keeps the view");
    await page.click(".nav-item >> text=Servers");
    expectEqual(await keeps(), [true, false, false], "after Servers");
  });

  await check("zoom keys and the chip", async () => {
    const chip = () => page.evaluate(() => document.querySelector(".zoom-chip")?.textContent ?? null);
    const zoomCalls = async () => (await calls()).filter((c) => c.cmd === names.commands.setZoom).map((c) => c.args.value);
    const before = (await zoomCalls()).length;
    await page.keyboard.press("Control+Equal");
    expectEqual(await chip(), "110%", "after Ctrl+=");
    await page.keyboard.press("Control+Equal");
    await page.keyboard.press("Control+Minus");
    await page.keyboard.press("Control+Minus");
    await page.keyboard.press("Control+Minus");
    expectEqual(await chip(), "90%", "after two in, three out");
    await page.keyboard.press("Control+Digit0");
    expectEqual(await chip(), null, "after Ctrl+0");
    await page.keyboard.press("Control+Equal");
    expectEqual(await page.getAttribute(".zoom-chip", "title"), "click to reset to 100% (Ctrl+0)", "chip title");
    await page.click(".zoom-chip");
    expectEqual(await chip(), null, "after a click on the chip");
    await page.keyboard.press("Equal");
    expectEqual(await chip(), null, "= without Ctrl");
    expectEqual((await zoomCalls()).slice(before), [1.1, 1.2, 1.1, 1, 0.9, 1, 1.1, 1], "zoom factors sent");
  });

  await check("accent: stored at start, palette colours, green restores the style sheet", async () => {
    expectEqual([await cssVar("--green"), await cssVar("--green-dim")], ["#3fb950", "#238636"], "default");
    await page.evaluate(() => localStorage.setItem("vl.accent", "purple"));
    await page.reload();
    await page.waitForSelector(".conn-item");
    expectEqual(await cssVar("--green"), "#bc8cff", "purple --green");
    expectEqual(await cssVar("--border-focus"), "#bc8cff", "purple --border-focus");
    expectEqual(await cssVar("--green-glow"), "rgba(188, 140, 255, 0.16)", "purple --green-glow");
    const accent = await page.evaluate(() => getComputedStyle(document.querySelector(".titlebar-title-accent")).color);
    expectEqual(accent, "rgb(188, 140, 255)", "title accent colour");
    await page.evaluate(() => localStorage.setItem("vl.accent", "teal"));
    await page.reload();
    await page.waitForSelector(".conn-item");
    expectEqual([await cssVar("--green"), await cssVar("--green-dim")], ["#3fb950", "#238636"], "unknown id");
    const own = await page.evaluate(() => document.documentElement.getAttribute("style"));
    expectEqual(own, null, "no own values on the root for green");
  });

  await check("dialog grip: drag, store, restore across starts, bound, reset", async () => {
    await page.click(".sidebar-settings");
    const modal = page.locator(".settings-modal");
    await modal.waitFor();
    const box0 = await modal.boundingBox();
    const grip = await page.locator(".dialog-grip").boundingBox();
    expectEqual(await page.getAttribute(".dialog-grip", "title"), "drag to resize · double-click to reset", "grip title");
    expectEqual([grip.width, grip.height], [16, 16], "grip size");
    await page.mouse.move(grip.x + 8, grip.y + 8);
    await page.mouse.down();
    await page.mouse.move(grip.x + 108, grip.y + 58, { steps: 4 });
    expectEqual(await page.evaluate(() => document.body.classList.contains("dialog-resizing")), true, "body class while dragging");
    await page.mouse.up();
    expectEqual(await page.evaluate(() => document.body.classList.contains("dialog-resizing")), false, "body class after");
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("vl.dialogSize.settings")));
    expectEqual(stored, { w: Math.round(box0.width + 100), h: Math.round(box0.height + 50) }, "stored size");

    await page.reload();
    await page.click(".sidebar-settings");
    const box1 = await modal.boundingBox();
    expectEqual([Math.round(box1.width), Math.round(box1.height)], [stored.w, stored.h], "restored size");

    await page.mouse.move(box1.x + box1.width - 8, box1.y + box1.height - 8);
    await page.mouse.down();
    await page.mouse.move(0, 0, { steps: 3 });
    await page.mouse.up();
    const small = await modal.boundingBox();
    expectEqual([small.width, small.height], [440, 280], "bounded below by the minimum");

    await page.dblclick(".dialog-grip");
    const reset = await modal.boundingBox();
    expectEqual([reset.width, reset.height], [box0.width, box0.height], "style sheet size after a double click");
    expectEqual(await page.evaluate(() => localStorage.getItem("vl.dialogSize.settings")), null, "key removed");

    await page.evaluate(() => localStorage.setItem("vl.dialogSize.settings", JSON.stringify({ w: 5000, h: 5000 })));
    await page.click(".modal-close");
    await page.click(".sidebar-settings");
    const big = await modal.boundingBox();
    expectEqual([Math.round(big.width), Math.round(big.height)], [Math.round(1240 * 0.96), Math.round(820 * 0.92)], "bounded above by the window");
    await page.click(".modal-close");
    expectEqual(await modal.count(), 0, "closed");
  });

  await check("live values and the subscription", async () => {
    expectEqual(await page.evaluate(() => window.__scripted.listenerCount("data-change")), 1, "one data-change listener");
    await page.evaluate(() => {
      for (let i = 0; i < 3; i++) {
        window.__scripted.emit("data-change", { connection_id: "c2", node_id: "ns=2;s=T", value: i, status: "Good", source_timestamp: null });
      }
    });
  });

  await checkClean(page, pageErrors);
} finally {
  await close();
}
finish();
