// The Servers view, the connection dialog, the Settings dialog and the update banner in Debian's
// Chromium against the scripted bridge: the states a real server does not easily produce (stale
// endpoint answers, failed saves, every update status) and the rules of each control.
//
//   node e2e/servers.e2e.mjs [--dist DIR] [--shots DIR]
import { join } from "node:path";
import { APP_INFO, argValue, check, checkClean, connection, expectEqual, finish, openPage, SETTINGS, settled, TEST_MAKER_SITE, waitFor, watchdog } from "./harness.mjs";

watchdog("servers e2e", 840_000);

const POLICY = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
const NONE = "http://opcfoundation.org/UA/SecurityPolicy#None";
const PEER = { application_uri: "urn:peer", product_uri: "urn:p", application_name: "Peer <i>one</i>", application_type: "Server", discovery_urls: ["opc.tcp://127.0.0.1:4840/peer"] };
const endpoint = (policy, mode) => ({ endpoint_url: "opc.tcp://127.0.0.1:4840/peer", security_policy: policy, security_mode: mode, server: PEER });
const AVAILABLE = {
  current_version: "0.2.0", latest_version: "0.3.0", has_update: true, status: "update-available",
  notes: "Faster browsing.\nFewer surprises.", published_at: "2026-03-04T10:00:00Z", release_url: "http://127.0.0.1:9/release",
  assets: [{ name: "vellora_0.3.0_amd64.deb", url: "http://127.0.0.1:9/a.deb", size: 1536 }, { name: "vellora.AppImage", url: "http://127.0.0.1:9/a.AppImage", size: null }],
  error: null,
};

const scenario = {
  appInfo: APP_INFO,
  connections: [],
  groups: [],
  settings: SETTINGS,
  updateCheck: AVAILABLE,
  maximized: false,
  scan: { 4840: ["127.0.0.1"] },
  servers: { "opc.tcp://127.0.0.1:4840/": [PEER], "opc.tcp://127.0.0.1:4841/": [PEER] },
  // The peer answers at the address searched, which its endpoints do not name exactly.
  endpoints: { "opc.tcp://127.0.0.1:4840/": [endpoint(NONE, "None"), endpoint(POLICY, "SignAndEncrypt")] },
  delays: {},
  hold: {},
  failures: {},
};

const { page, base, calls, pageErrors, close } = await openPage({ scenario, viewport: { width: 1280, height: 800 } });
const shots = argValue("--shots");
const shot = async (name) => {
  if (shots) await page.screenshot({ path: join(shots, `${name}.png`) });
};
const lastCall = async (cmd) => (await calls()).filter((c) => c.cmd === cmd).at(-1)?.args;
const count = async (cmd) => (await calls()).filter((c) => c.cmd === cmd).length;
const setState = (change) => page.evaluate((c) => Object.assign(window.__scripted.state, c), change);
const text = (selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const dialog = page.locator(".connection-modal");

try {
  await page.goto(`${base}/index.html`);
  await page.waitForSelector(".view-servers");

  await check("empty state, header and the banner", async () => {
    expectEqual(await text(".view-servers .view-title"), "~ servers0 configured", "title");
    expectEqual(await page.getAttribute(".view-servers .view-header .btn-primary", "aria-label"), "new connection", "+ button");
    const empty = await page.evaluate(() => [...document.querySelector(".view-servers .empty-state").children].map((e) => e.textContent));
    expectEqual(empty, ["▚", "no servers configured", "add a connection to start browsing the address space", "+ new connection"], "empty state");
    await waitFor(page, () => document.querySelector(".update-banner")?.getAttribute("role") === "status", undefined, "the banner");
    expectEqual(await text(".update-banner .update-banner-text"), "Update available: v0.3", "banner text");
    await shot("servers-empty");
  });

  await check("dialog: port rules and the scan", async () => {
    await page.click(".empty-state .btn-primary");
    await dialog.waitFor();
    expectEqual(await text(".connection-modal .modal-title"), "new connection", "title");
    expectEqual(await page.inputValue("#conn-url"), "opc.tcp://", "initial URL");
    expectEqual(await page.isDisabled(".connection-modal [aria-label=save]"), true, "save without an endpoint");
    for (const port of ["abc", "0", "65536"]) {
      await page.fill("#conn-port", port);
      await page.press("#conn-port", "Enter");
      expectEqual(await text(".connection-modal .dialog-error"), "✗ invalid port", `port ${port}`);
    }
    expectEqual(await count("scan_network"), 0, "no scan for a bad port");
    await page.fill("#conn-port", "4841 (alt)");
    await page.click(".connection-modal [aria-label='scan network']");
    await waitFor(page, () => document.querySelector(".connection-modal .dialog-error")?.textContent === "✗ no hosts with port 4841 open on local network", undefined, "no hosts");
    expectEqual(await lastCall("scan_network"), { port: 4841 }, "digits before letters");
    await page.fill("#conn-port", "4840");
    await page.press("#conn-port", "Enter");
    await page.waitForSelector(".connection-modal .result-item >> text=127.0.0.1");
    expectEqual(await page.evaluate(() => [...document.querySelectorAll(".connection-modal .field > .label")].map((e) => e.textContent)), ["open hosts · 1"], "hosts label");
    expectEqual(await text(".connection-modal .result-item .r-sub"), "port 4840 open — click to connect", "host line");
    // An empty port text gives the default port in the host's URL.
    await page.fill("#conn-port", "");
    await page.click(".connection-modal .result-item >> text=127.0.0.1");
    expectEqual(await page.inputValue("#conn-url"), "opc.tcp://127.0.0.1:4840/", "host URL");
    await page.waitForSelector(".connection-modal .result-item >> text=Peer <i>one</i>");
    expectEqual(await lastCall("find_servers"), { url: "opc.tcp://127.0.0.1:4840/" }, "find_servers");
    expectEqual(await text(".connection-modal .result-item .r-sub"), "opc.tcp://127.0.0.1:4840/peer", "discovery URLs");
  });

  await check("dialog: endpoints, credentials follow the mode, a failed save keeps everything", async () => {
    await setState({ hold: { get_endpoints: true } });
    await page.click(".connection-modal .result-item >> text=Peer <i>one</i>");
    await page.waitForSelector(".connection-modal .braille-label >> text=resolving endpoints");
    await page.evaluate(() => window.__scripted.release("get_endpoints"));
    await page.waitForSelector(".connection-modal .result-item >> text=/ SignAndEncrypt");
    expectEqual(await lastCall("get_endpoints"), { url: "opc.tcp://127.0.0.1:4840/" }, "asked at the address searched");
    expectEqual(await page.inputValue("#conn-url"), "opc.tcp://127.0.0.1:4840/", "the URL searched stays");
    expectEqual(await page.locator(".connection-modal .result-item.selected >> text=Peer <i>one</i>").count(), 1, "picked server marked");
    expectEqual(await page.locator("#conn-user").count(), 0, "no credentials without an endpoint");
    await page.click(`.connection-modal .result-item >> text=${POLICY} / SignAndEncrypt`);
    expectEqual(await page.getAttribute("#conn-user", "placeholder"), "(anonymous)", "user placeholder");
    expectEqual(await page.getAttribute("#conn-password", "placeholder"), "(none)", "password placeholder");
    expectEqual(await page.getAttribute("#conn-password", "type"), "password", "masked");
    await page.fill("#conn-user", "user1");
    await page.fill("#conn-password", "password1");
    await shot("connection-dialog");
    await setState({ failures: { connect: "BadUserAccessDenied: refused" } });
    await page.click(".connection-modal [aria-label=save]");
    await waitFor(page, () => document.querySelector(".connection-modal .dialog-error")?.textContent === "✗ BadUserAccessDenied: refused", undefined, "the save error");
    expectEqual([await page.inputValue("#conn-user"), await page.inputValue("#conn-password")], ["user1", "password1"], "fields kept");
    expectEqual(await page.isDisabled(".connection-modal [aria-label=save]"), false, "save enabled again");
    expectEqual(await lastCall("connect"), {
      name: "Peer <i>one</i>", url: "opc.tcp://127.0.0.1:4840/", endpointUrl: "opc.tcp://127.0.0.1:4840/peer", securityPolicy: POLICY, username: "user1", password: "password1",
    }, "connect arguments");
    // Mode None hides the identity and sends none.
    await page.click(`.connection-modal .result-item >> text=${NONE} / None`);
    expectEqual(await page.locator("#conn-user").count(), 0, "credentials hidden for None");
    await setState({ failures: {} });
    await page.fill("#conn-name", "  Peer A ");
    await page.click(".connection-modal [aria-label=save]");
    await dialog.waitFor({ state: "detached" });
    expectEqual(await lastCall("connect"), {
      name: "Peer A", url: "opc.tcp://127.0.0.1:4840/", endpointUrl: "opc.tcp://127.0.0.1:4840/peer", securityPolicy: NONE, username: "", password: "",
    }, "connect with mode None");
    await page.waitForSelector(".servers-table .cell-name >> text=Peer A");
    expectEqual(await text(".servers-table .badge"), "● connected", "badge");
    expectEqual(await page.getAttribute(".servers-table .badge", "class"), "badge green", "green badge");
  });

  await check("dialog: a stale endpoint answer is dropped and its spinner ends", async () => {
    await page.click(".view-header [aria-label='new connection']");
    await page.fill("#conn-url", "opc.tcp://127.0.0.1:4841/");
    await page.press("#conn-url", "Enter");
    await setState({ hold: { get_endpoints: true } });
    await page.click(".connection-modal .result-item >> text=Peer <i>one</i>");
    await page.waitForSelector(".connection-modal .braille-label >> text=resolving endpoints");
    await page.type("#conn-url", "x");
    expectEqual(await page.locator(".connection-modal .braille-label").count(), 0, "spinner gone at once");
    expectEqual(await page.locator(".connection-modal .result-item").count(), 0, "servers cleared by the edit");
    await page.evaluate(() => window.__scripted.release("get_endpoints")); // the answer to the old request
    await settled(page);
    expectEqual(await page.locator(".connection-modal .result-item").count(), 0, "stale endpoints not shown");
    expectEqual(await page.locator(".connection-modal .dialog-error").count(), 0, "no error");
    await setState({ failures: { find_servers: "BadTcpEndpointUrlInvalid: nope" } });
    await page.press("#conn-url", "Enter");
    await waitFor(page, () => document.querySelector(".connection-modal .dialog-error")?.textContent === "✗ BadTcpEndpointUrlInvalid: nope", undefined, "find error");
    await setState({ failures: {} });
    // The grip resizes down to 400 x 220 and stores nothing.
    const grip = await page.locator(".connection-modal .dialog-grip").boundingBox();
    await page.mouse.move(grip.x + 8, grip.y + 8);
    await page.mouse.down();
    await page.mouse.move(0, 0, { steps: 3 });
    await page.mouse.up();
    const size = await dialog.boundingBox();
    expectEqual([size.width, size.height], [400, 220], "bounded below");
    expectEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("vl.dialogSize"))), [], "no stored size");
    await page.click(".connection-modal .modal-foot [aria-label=cancel]");
    await dialog.waitFor({ state: "detached" });
  });

  await check("groups: create (trimmed), drag in and out, rename, delete, collapse", async () => {
    await page.click(".group-add-row [aria-label='new group']");
    await waitFor(page, () => document.activeElement?.placeholder === "group name", undefined, "the entry focused");
    await page.keyboard.type("  Line A ");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".group-header >> text=Line A");
    expectEqual(await lastCall("create_group"), { name: "Line A" }, "create_group");
    expectEqual(await text(".group-empty-text"), "drag connections here", "empty section");
    const headers = () => page.evaluate(() => [...document.querySelectorAll(".group-header-row")].map((r) => [r.querySelector(".group-header").textContent, r.querySelector(".group-count").textContent]));
    expectEqual(await headers(), [["Line A", "0"], ["ungrouped", "1"]], "sections");

    const dragTo = async (rowText, headerText) => {
      const row = page.locator(".draggable-row", { hasText: rowText });
      const from = await row.boundingBox();
      await page.mouse.move(from.x + 10, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(from.x + 30, from.y + from.height / 2 + 5, { steps: 3 });
      const header = page.locator(".group-header-row", { hasText: headerText });
      await header.waitFor();
      const to = await header.boundingBox();
      await page.mouse.move(to.x + 200, to.y + to.height / 2, { steps: 4 });
      // Chromium under automation hands the page the drag-over events only with the drop.
      await page.mouse.up();
    };
    await dragTo("Peer A", "Line A");
    await waitFor(page, () => document.querySelectorAll(".group-header-row").length === 1, undefined, "ungrouped gone");
    expectEqual(await lastCall("set_connection_group"), { connId: "new1", group: "Line A" }, "dropped in");
    await shot("servers-grouped");
    await dragTo("Peer A", "ungrouped");
    await waitFor(page, () => document.querySelectorAll(".group-header-row").length === 2, undefined, "ungrouped back");
    expectEqual(await lastCall("set_connection_group"), { connId: "new1", group: "" }, "dropped out");
    expectEqual(await page.locator(".drag-over").count(), 0, "no target after the drop");

    const renames = await count("rename_group");
    await page.dblclick(".group-header >> text=Line A");
    await waitFor(page, () => document.activeElement?.className === "input group-rename-input", undefined, "the rename input focused");
    await page.keyboard.press("Enter"); // same name: no call
    await page.dblclick(".group-header >> text=Line A");
    await page.fill(".group-rename-input", "   ");
    await page.keyboard.press("Enter"); // blanks: no call
    await page.dblclick(".group-header >> text=Line A");
    await page.fill(".group-rename-input", "Other");
    await page.keyboard.press("Escape");
    expectEqual(await count("rename_group"), renames, "no rename call");
    await page.dblclick(".group-header >> text=Line A");
    await page.fill(".group-rename-input", " Line B ");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".group-header >> text=Line B");
    expectEqual(await lastCall("rename_group"), { oldName: "Line A", newName: "Line B" }, "rename_group");
    expectEqual(await count("rename_group"), renames + 1, "one rename call");

    await page.click(".group-header-row:has-text('ungrouped') .group-toggle");
    expectEqual(await page.locator(".draggable-row").count(), 0, "collapsed");
    expectEqual(await page.getAttribute(".group-header-row:has-text('ungrouped') .group-toggle", "title"), "expand", "toggle title");
    await page.click(".group-header-row:has-text('ungrouped') .group-toggle");
    expectEqual(await page.locator(".draggable-row").count(), 1, "expanded");

    await page.hover(".group-header-row:has-text('Line B')");
    await page.click(".group-header-row:has-text('Line B') [aria-label='delete group']");
    await waitFor(page, () => !document.querySelector(".group-header-row")?.textContent.includes("Line B"), undefined, "deleted");
    expectEqual(await lastCall("delete_group"), { name: "Line B" }, "delete_group");
  });

  await check("rows: pin, disconnect with a failure, connect, error badge, edit keeps the password", async () => {
    await setState({
      connections: [
        ...(await page.evaluate(() => window.__scripted.state.connections)),
        connection("c7", "Kiln <b>7</b>", { status: "error: BadTimeout: no answer", endpoint_url: "opc.tcp://127.0.0.7:4840/", security_policy: POLICY, username: "op", has_password: true }),
      ],
    });
    await page.click(".group-add-row [aria-label='new group']"); // any reload: use the pin of Peer A
    await page.keyboard.press("Escape");
    await page.click(".draggable-row:has-text('Peer A') [aria-label=pin]");
    await page.waitForSelector(".draggable-row:has-text('Peer A') .icon-btn.pinned[aria-label=unpin]");
    expectEqual(await lastCall("set_connection_pinned"), { connId: "new1", pinned: true }, "pin");
    const kiln = page.locator(".draggable-row", { hasText: "Kiln" });
    expectEqual(await kiln.locator(".cell-name").textContent(), "Kiln <b>7</b>", "names are text");
    expectEqual([await kiln.locator(".badge").textContent(), await kiln.locator(".badge").getAttribute("class")], ["● error: BadTimeout: no answer", "badge red"], "error badge");

    await setState({ failures: { disconnect: "BadSessionClosed: gone" } });
    await page.click(".draggable-row:has-text('Peer A') [aria-label=disconnect]");
    await waitFor(page, () => document.querySelector(".servers-error")?.textContent === "✗ BadSessionClosed: gone", undefined, "the view's error");
    await setState({ failures: {} });
    await page.click(".draggable-row:has-text('Peer A') [aria-label=disconnect]");
    await page.waitForSelector(".draggable-row:has-text('Peer A') .badge >> text=○ disconnected");
    expectEqual(await page.locator(".servers-error").count(), 0, "a row action clears the error");
    await setState({ hold: { reconnect: true } });
    await page.click(".draggable-row:has-text('Peer A') [aria-label=connect]");
    await page.waitForSelector(".draggable-row:has-text('Peer A') .braille-spinner");
    await page.evaluate(() => window.__scripted.release("reconnect"));
    await page.waitForSelector(".draggable-row:has-text('Peer A') .badge >> text=● connected");
    await shot("servers-rows");

    await kiln.locator("[aria-label=edit]").click();
    await dialog.waitFor();
    expectEqual(await text(".connection-modal .modal-title"), "edit connection", "title");
    expectEqual(await page.evaluate(() => [...document.querySelectorAll(".connection-modal .result-item.selected span")].map((e) => e.textContent)),
      [`${POLICY} / Sign`, "opc.tcp://127.0.0.7:4840/ — re-fetch to change"], "saved endpoint (no stored mode reads Sign)");
    expectEqual(await text(".connection-modal .dialled-address .dialled-url"), "opc.tcp://127.0.0.1:4840/",
      "the saved endpoint names another host: the connection's own address is shown as the one dialled");
    expectEqual(await page.getAttribute("#conn-password", "placeholder"), "••••• (keep current)", "keep-current placeholder");
    expectEqual(await page.inputValue("#conn-user"), "op", "stored user");
    await page.fill("#conn-name", "");
    await page.click(".connection-modal [aria-label=save]");
    await dialog.waitFor({ state: "detached" });
    expectEqual(await lastCall("update_connection"), {
      connId: "c7", name: "opc.tcp://127.0.0.7:4840/", url: "opc.tcp://127.0.0.1:4840/c7", endpointUrl: "opc.tcp://127.0.0.7:4840/", securityPolicy: POLICY, securityMode: "", username: "op", password: "",
    }, "update_connection");

    const renamed = page.locator(".draggable-row", { hasText: "opc.tcp://127.0.0.7:4840/" });
    await renamed.locator("[aria-label=remove]").click();
    await waitFor(page, () => ![...document.querySelectorAll(".cell-name")].some((e) => e.textContent.includes("127.0.0.7")), undefined, "removed");
    expectEqual(await lastCall("remove_connection"), { connId: "c7" }, "remove_connection");
  });

  await check("settings: number fields commit by their rules; Polling enables the poll interval", async () => {
    await page.click(".sidebar-settings");
    await page.waitForSelector(".settings-modal #setting-connect_timeout_secs");
    await shot("settings-general");
    const sets = await count("set_connection_settings");
    await page.fill("#setting-connect_timeout_secs", "1e3");
    await page.press("#setting-connect_timeout_secs", "Enter");
    expectEqual(await page.inputValue("#setting-connect_timeout_secs"), "5", "shown bounded");
    await waitFor(page, () => window.__scripted.state.settings.connect_timeout_secs === 5, undefined, "stored 5");
    expectEqual(await lastCall("set_connection_settings"), { settings: { ...SETTINGS, connect_timeout_secs: 5 } }, "whole record sent");
    await page.fill("#setting-connect_timeout_secs", "abc");
    await page.click(".settings-card-title >> text=Connection"); // leaving the field commits
    expectEqual(await page.inputValue("#setting-connect_timeout_secs"), "5", "abc restores");
    await page.fill("#setting-connect_timeout_secs", "5");
    await page.press("#setting-connect_timeout_secs", "Enter");
    expectEqual(await count("set_connection_settings"), sets + 1, "nothing sent for abc or the stored value");

    expectEqual(await page.isDisabled("#setting-poll_interval_ms"), true, "poll interval disabled under subscription");
    const select = page.locator(".settings-modal .select");
    // A scroll that brings the button into view must be over before the menu opens, or it closes it.
    const settle = async () => {
      await select.scrollIntoViewIfNeeded();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    };
    const openSelect = async () => {
      await settle();
      await select.click();
      await page.waitForSelector(".select-menu");
    };
    expectEqual([await select.textContent(), await select.getAttribute("aria-label")], ["Subscription", "Monitor mode"], "choice list");
    await openSelect();
    const menu = await page.evaluate(() => {
      const m = document.querySelector(".select-menu");
      const b = document.querySelector(".settings-modal .select").getBoundingClientRect();
      const r = m.getBoundingClientRect();
      return {
        options: [...m.querySelectorAll(".select-option")].map((o) => [o.textContent, o.classList.contains("active"), !!o.querySelector(".select-check")]),
        below: Math.round(r.top - b.bottom), left: r.left === b.left, width: r.width === b.width,
        above: getComputedStyle(m.parentElement).zIndex > 100,
      };
    });
    expectEqual(menu, { options: [["Subscription", true, true], ["Polling", false, false]], below: 4, left: true, width: true, above: true }, "open menu");
    await page.keyboard.press("Escape");
    await waitFor(page, () => !document.querySelector(".select-menu"), undefined, "Escape closes");
    await openSelect();
    await page.mouse.click(5, 400); // outside
    await waitFor(page, () => !document.querySelector(".select-menu"), undefined, "a press outside closes");
    // A scroll that moves the button closes the menu, except right after opening. The page's clock
    // stands still until the scroll has been handled, so a slow frame cannot carry it past the grace.
    await page.evaluate(() => {
      const now = performance.now();
      performance.now = () => now;
      window.__scrolled = false;
      window.addEventListener("scroll", () => (window.__scrolled = true), { capture: true, once: true });
      document.querySelector(".settings-modal .select").click();
      document.querySelector(".settings-body").scrollTop += 30;
    });
    await waitFor(page, () => window.__scrolled, undefined, "the scroll");
    await settled(page);
    expectEqual(await page.locator(".select-menu").count(), 1, "a scroll within 250 ms keeps the menu");
    await page.evaluate(() => delete performance.now);
    await page.waitForTimeout(250); // the grace runs out (a slower machine only adds to it)
    await page.evaluate(() => (document.querySelector(".settings-body").scrollTop -= 30));
    await waitFor(page, () => !document.querySelector(".select-menu"), undefined, "a later scroll closes");
    await settle();
    await select.focus();
    await page.keyboard.press("ArrowDown"); // opens
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown"); // not past the last
    await page.keyboard.press("Enter");
    await waitFor(page, () => window.__scripted.state.settings.monitor_mode === "polling", undefined, "polling stored");
    expectEqual(await lastCall("set_connection_settings"), { settings: { ...SETTINGS, connect_timeout_secs: 5, monitor_mode: "polling" } }, "mode sent");
    await waitFor(page, () => !document.querySelector("#setting-poll_interval_ms").disabled, undefined, "poll interval enabled");
    expectEqual(await select.textContent(), "Polling", "label follows");
  });

  await check("settings: accent swatches, About with the maker's site", async () => {
    const swatches = await page.evaluate(() => [...document.querySelectorAll(".swatches .swatch")].map((s) => [s.title, s.getAttribute("aria-label"), s.getAttribute("aria-pressed")]));
    expectEqual(swatches[0], ["Green", "accent color: Green", "true"], "green swatch");
    expectEqual(swatches.length, 6, "six swatches");
    await page.click("[aria-label='accent color: Blue']");
    expectEqual(await page.getAttribute("[aria-label='accent color: Blue']", "aria-pressed"), "true", "pressed");
    expectEqual(await page.evaluate(() => localStorage.getItem("vl.accent")), "blue", "stored");
    await page.click("[aria-label='accent color: Green']");
    await page.click(".settings-tab >> text=About");
    await waitFor(page, () => document.querySelector(".about-fact dd")?.textContent === "0.2", undefined, "the version");
    expectEqual(await page.evaluate(() => [...document.querySelectorAll(".about-fact")].map((f) => f.textContent)),
      ["Version0.2", "Commit627a4d9", "Identifiercom.tammerloft.vellora", "Warrantyvoid if inspected, repaired, or believed in"], "facts");
    expectEqual([await text(".about-site"), await page.getAttribute(".about-site", "title")], ["127.0.0.1", TEST_MAKER_SITE], "site link");
    await page.click(".about-site");
    await waitFor(page, () => window.__scripted.calls.some((c) => c.cmd === "open_in_browser"), undefined, "open_in_browser");
    expectEqual(await lastCall("open_in_browser"), { url: TEST_MAKER_SITE }, "opened");
    expectEqual(page.url(), `${base}/index.html`, "the page stays");
    await shot("settings-about");
  });

  await check("updates tab: every status", async () => {
    await page.click(".settings-tab >> text=Updates");
    const status = () => text(".update-status");
    await page.waitForSelector(".update-found");
    expectEqual(await page.evaluate(() => document.querySelector(".update-found-head").textContent), "Update available: v0.3Mar 4, 2026", "head");
    expectEqual(await text(".update-notes"), "Faster browsing.\nFewer surprises.", "notes");
    expectEqual(await page.evaluate(() => [...document.querySelectorAll(".update-asset")].map((a) => [a.querySelector(".update-asset-name").title, a.querySelector(".update-asset-size").textContent, a.querySelector("button").textContent])),
      [["vellora_0.3.0_amd64.deb", "1.5 KB", "↓ Download"], ["vellora.AppImage", "", "↓ Download"]], "assets");
    await shot("settings-updates");
    const statuses = [
      [{ status: "up-to-date", latest_version: "0.2.0" }, "✓ You're up to date (v0.2)."],
      [{ status: "up-to-date", latest_version: null }, "✓ You're up to date (v0.2)."],
      [{ status: "no-releases", latest_version: null }, "No releases have been published yet."],
      [{ status: "offline", latest_version: null, error: "could not reach the update server: refused" }, "⚠ Couldn't reach the update server. (could not reach the update server: refused)"],
      [{ status: "offline", latest_version: null, error: "" }, "⚠ Couldn't reach the update server."],
    ];
    for (const [change, expected] of statuses) {
      await page.evaluate((c) => (window.__scripted.state.updateCheck = { ...window.__scripted.state.updateCheck, ...c, assets: [], notes: null }), change);
      await setState({ hold: { check_for_updates: true } });
      await page.click(".settings-modal button:has-text('Check for updates')");
      await page.waitForSelector(".settings-modal button:has-text('Checking…'):disabled");
      await page.waitForSelector(".update-status .braille-label >> text=Checking for updates…");
      await page.evaluate(() => window.__scripted.release("check_for_updates"));
      await waitFor(page, (e) => document.querySelector(".update-status")?.textContent === e, expected, expected);
    }
    expectEqual(await status(), "⚠ Couldn't reach the update server.", "last");
    await setState({ failures: { check_for_updates: "boom" } });
    await page.click(".settings-modal button:has-text('Check for updates')");
    await waitFor(page, () => document.querySelector(".update-status")?.textContent === "⚠ Couldn't reach the update server. (boom)", undefined, "failed check");
    expectEqual(await page.locator(".update-banner").count(), 0, "no banner without an update");
    await setState({ failures: {}, updateCheck: AVAILABLE });
    await page.click(".settings-modal button:has-text('Check for updates')");
    await page.waitForSelector(".update-banner");
    await page.click(".settings-modal .modal-close");
  });

  await check("banner: progress from update-progress, failure with Retry, dismissal per version", async () => {
    await page.click(".update-banner button:has-text('Details')");
    await page.waitForSelector(".settings-tab.active >> text=Updates");
    await page.click(".settings-modal .modal-close");
    await page.click(".update-banner button:has-text('Update now')");
    // The installation's answer is pending in the bridge once `state.install` exists.
    await waitFor(page, () => !!window.__scripted.state.install, undefined, "the pending install_update");
    expectEqual(await page.evaluate(() => window.__scripted.listenerCount("update-progress")), 1, "listening");
    expectEqual(await text(".update-banner .update-banner-text"), "Updating to v0.3…", "busy text");
    expectEqual(await text(".update-banner-percent"), "0%", "0 % at first");
    await page.evaluate(() => window.__scripted.emit("update-progress", { phase: "downloading", percent: 40, downloaded: 400, total: 1000 }));
    await waitFor(page, () => document.querySelector(".update-banner-percent")?.textContent === "40%", undefined, "40 %");
    expectEqual(await page.evaluate(() => document.querySelector(".update-progress-fill").style.width), "40%", "bar");
    await shot("banner-progress");
    // Update now in the Updates tab while a download runs does nothing.
    await page.click(".sidebar-settings");
    await page.click(".settings-tab >> text=Updates");
    await page.click(".update-found button:has-text('Update now')");
    await page.click(".settings-modal .modal-close");
    expectEqual(await count("install_update"), 1, "no second installation");
    await page.evaluate(() => window.__scripted.emit("update-progress", { phase: "installing", percent: 100, downloaded: null, total: null }));
    await waitFor(page, () => document.querySelector(".update-banner-percent")?.textContent === "installing…", undefined, "installing");
    expectEqual(await page.evaluate(() => document.querySelector(".update-progress").className), "update-progress installing", "pulsing bar");
    await page.evaluate(() => window.__scripted.state.install.reject("failed to start installer: denied"));
    await waitFor(page, () => document.querySelector(".update-banner-text")?.textContent === "Update failed: failed to start installer: denied", undefined, "the failure");
    expectEqual(await page.evaluate(() => window.__scripted.listenerCount("update-progress")), 0, "subscription ended");
    await shot("banner-error");
    // The retry's own pending answer, not the first one's, is the one to refuse: wait until the
    // bridge holds a new one and the page shows the installation running again.
    await page.evaluate(() => (window.__scripted.state.install = null));
    await page.click(".update-banner button:has-text('Retry')");
    await waitFor(
      page,
      () => !!window.__scripted.state.install && document.querySelector(".update-banner-text")?.textContent === "Updating to v0.3…",
      undefined,
      "the retry's pending installation",
    );
    await page.evaluate(() => window.__scripted.state.install.reject("again"));
    await page.waitForSelector("[aria-label='Dismiss update error']");
    await page.click("[aria-label='Dismiss update error']");
    expectEqual(await page.locator(".update-banner").count(), 0, "dismissed");
    await page.click(".sidebar-settings");
    await page.click(".settings-tab >> text=Updates");
    await page.click(".settings-modal button:has-text('Check for updates')");
    await page.waitForSelector(".update-found");
    expectEqual(await page.locator(".update-banner").count(), 0, "same version stays dismissed");
    await page.evaluate(() => (window.__scripted.state.updateCheck = { ...window.__scripted.state.updateCheck, latest_version: "0.4.0" }));
    await page.click(".settings-modal button:has-text('Check for updates')");
    await page.waitForSelector(".update-banner");
    expectEqual(await text(".update-banner .update-banner-text"), "Update failed: again", "a newer version shows the banner again, still failed");
    await page.click(".settings-modal .modal-close");
  });

  await checkClean(page, pageErrors);
} finally {
  await close();
}
finish();
