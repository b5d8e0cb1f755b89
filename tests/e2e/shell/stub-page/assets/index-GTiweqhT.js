// Stand-in page until the page project lands: shows the identity answered through the bridge.
const root = document.getElementById("root");
const app = document.createElement("div");
app.className = "app";
const bar = document.createElement("div");
bar.className = "titlebar";
bar.setAttribute("data-vellora-drag-region", "deep");
const title = document.createElement("span");
title.textContent = "Vellora";
const close = document.createElement("button");
close.textContent = "Close";
close.addEventListener("click", () => window.__VELLORA__.invoke("shell:window.close"));
bar.append(title, close);
const info = document.createElement("p");
info.id = "app-info";
info.textContent = "…";
app.append(bar, info);
root.append(app);
window.__VELLORA__.invoke("get_app_info", {}).then(
  (i) => { info.textContent = `${i.name} v${i.version}`; },
  (e) => { info.textContent = `✗ ${e}`; });
