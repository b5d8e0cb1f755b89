// The page's start, in its order: accent, store, zoom, render; the first loads follow from the root.
import "./style.css";
import { render } from "preact";
import { applyAccent } from "./accent";
import { api, onUpdateProgress } from "./api";
import { App } from "./chrome/App";
import { shellWindow } from "./shellWindow";
import { installStores } from "./state";
import { createApp, storedAccent } from "./store/app";
import { createZoom, installZoomKeys } from "./store/zoom";
import { webStorage } from "./storage";

const storage = webStorage();
applyAccent(storedAccent(storage));
const app = createApp({ api, storage, onUpdateProgress, applyAccent });
const zoom = createZoom(shellWindow.setZoom);
installStores({ app, zoom });
zoom.reset();
installZoomKeys(zoom);
render(<App />, document.getElementById("root")!);
// For the start-up benchmark: when the first render was done, and when its frame was drawn.
performance.mark("vellora:first-render");
requestAnimationFrame(() => performance.mark("vellora:first-frame"));
