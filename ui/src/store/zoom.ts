// The zoom of the web view: a second small store beside the application store.
import { createStore } from "./store";

export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 2;
export const ZOOM_STEP = 0.1;
export const ZOOM_DEFAULT = 1;

export interface ZoomState {
  zoom: number;
}

export function createZoom(setShellZoom: (factor: number) => Promise<unknown>) {
  const store = createStore<ZoomState>({ zoom: ZOOM_DEFAULT });
  const set = (z: number) => {
    // Two decimals first, so ten steps of 0.1 land on 2 and not on 1.9999999999999998.
    const zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(z * 100) / 100));
    try {
      setShellZoom(zoom).catch(() => {});
    } catch {
      // the zoom call is best effort; the page still shows the chip
    }
    store.setState({ zoom });
  };
  const actions = {
    stepIn: () => set(store.getState().zoom + ZOOM_STEP),
    stepOut: () => set(store.getState().zoom - ZOOM_STEP),
    reset: () => set(ZOOM_DEFAULT),
  };
  return { store, ...actions };
}

export type Zoom = ReturnType<typeof createZoom>;

/** Ctrl or Meta with "=" / "+" zooms in, "-" out, "0" resets; every other key passes untouched. */
export function zoomKeyHandler(zoom: Pick<Zoom, "stepIn" | "stepOut" | "reset">) {
  return (e: KeyboardEvent) => {
    if (!e.ctrlKey && !e.metaKey) return;
    const act = e.key === "=" || e.key === "+" ? zoom.stepIn : e.key === "-" ? zoom.stepOut : e.key === "0" ? zoom.reset : null;
    if (!act) return;
    e.preventDefault();
    act();
  };
}

export function installZoomKeys(zoom: Zoom, target: Window = window): () => void {
  const handler = zoomKeyHandler(zoom);
  target.addEventListener("keydown", handler, { capture: true });
  return () => target.removeEventListener("keydown", handler, { capture: true });
}
