// The page's two stores, created by the page's start in its order and read by every view.
import type { App, AppState } from "./store/app";
import { useStore } from "./store/store";
import type { Zoom, ZoomState } from "./store/zoom";

export let app: App;
export let zoom: Zoom;

export function installStores(created: { app: App; zoom: Zoom }): void {
  app = created.app;
  zoom = created.zoom;
}

/** One member (or derived value) of the application store; the caller redraws when it changes. */
export const useApp = <T,>(select: (state: AppState) => T): T => useStore(app.store, select);
export const useZoom = <T,>(select: (state: ZoomState) => T): T => useStore(zoom.store, select);
