import { useEffect } from "preact/hooks";
import { onDataChanges, onNotConnectedAnswer } from "../api";
import { holdSubscription } from "../bridge";
import { app, useApp } from "../state";
import type { ViewId } from "../store/app";
import { mayChangeByItself, watchConnections } from "../store/connectionWatch";
import { liveBatcher } from "../store/liveBatch";
import { BrowserView } from "../views/BrowserView";
import { MonitorsView } from "../views/MonitorsView";
import { ServersView } from "../views/ServersView";
import { ResizeStrips } from "./ResizeStrips";
import { SettingsDialog } from "./SettingsDialog";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { UpdateBanner } from "./UpdateBanner";

/** A section that stays mounted for the whole run; only the current view's is shown. */
function ViewKeep({ id, current, children }: { id: ViewId; current: ViewId; children: preact.ComponentChildren }) {
  return <section class={id === current ? "view-keep on" : "view-keep"}>{children}</section>;
}

/** The first loads of the page, the live values and the connections' states for the rest of the run. */
function useStartLoads() {
  useEffect(() => {
    const a = app.actions;
    void a.refreshConnections();
    void a.refreshSavedNodes();
    void a.refreshMonitors();
    void a.refreshConnectionSettings();
    void a.checkUpdates();
    // Live values reach the store at most ten times a second, however many deliveries came between.
    const live = liveBatcher(a.applyDataTexts);
    const end = holdSubscription(onDataChanges(live.receive), (e) => console.error("listen data-change failed", e));
    // A connection the core lost shows as lost within seconds, and as open once it is back, without a click.
    const watch = watchConnections(() => app.store.getState().connections.some(mayChangeByItself), a.refreshConnections);
    const endNudges = onNotConnectedAnswer(watch.nudge);
    return () => {
      end();
      live.stop();
      endNudges();
      watch.stop();
    };
  }, []);
}

export function App() {
  const view = useApp((s) => s.view);
  const settingsOpen = useApp((s) => s.settingsOpen);
  const settingsTab = useApp((s) => s.settingsTab);
  useStartLoads();
  return (
    <div class="app">
      <TitleBar />
      <div class="app-body">
        <Sidebar />
        <main class="main">
          <div class="main-backdrop" aria-hidden="true" />
          <UpdateBanner />
          <ViewKeep id="servers" current={view}>
            <ServersView />
          </ViewKeep>
          <ViewKeep id="browser" current={view}>
            <BrowserView />
          </ViewKeep>
          <ViewKeep id="monitors" current={view}>
            <MonitorsView />
          </ViewKeep>
        </main>
      </div>
      {settingsOpen && <SettingsDialog tab={settingsTab} onClose={app.actions.closeSettings} />}
      <ResizeStrips />
    </div>
  );
}
