import { useEffect, useState } from "preact/hooks";
import { APP_ICON } from "../appIcon";
import { holdSubscription } from "../bridge";
import { CloseIcon, MaximizeIcon, MinimizeIcon, RestoreIcon } from "../components/icons";
import { DRAG_REGION_ATTRIBUTE, shellWindow } from "../shellWindow";
import { useZoom, zoom } from "../state";

/** Follows the shell's maximized flag: asked once, then again after every resize notification. */
function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let alive = true;
    const ask = () =>
      shellWindow.isMaximized().then(
        // Taken by truth value: the answer is the shell's flag, whatever JSON form it has.
        (m) => alive && setMaximized(Boolean(m)),
        () => {}, // the label keeps its last state
      );
    void ask();
    const stop = holdSubscription(shellWindow.onResized(ask));
    return () => {
      alive = false;
      stop();
    };
  }, []);
  return maximized;
}

export function TitleBar() {
  const factor = useZoom((s) => s.zoom);
  const maximized = useMaximized();
  const toggleLabel = maximized ? "Restore" : "Maximize";
  const drag = { [DRAG_REGION_ATTRIBUTE]: "deep" };
  return (
    <header class="titlebar" {...drag}>
      <div class="titlebar-left">
        <img class="titlebar-icon" src={APP_ICON} alt="Vellora" draggable={false} />
        {factor !== 1 && (
          <button class="zoom-chip" type="button" title="click to reset to 100% (Ctrl+0)" onClick={zoom.reset}>
            {`${Math.round(factor * 100)}%`}
          </button>
        )}
      </div>
      <div class="titlebar-title">
        <span class="titlebar-title-accent">Ve</span>
        <span class="titlebar-title-rest">llora</span>
      </div>
      <div class="titlebar-buttons">
        <button class="win-btn" type="button" title="Minimize" aria-label="Minimize" onClick={shellWindow.minimize}>
          <MinimizeIcon />
        </button>
        <button class="win-btn" type="button" title={toggleLabel} aria-label={toggleLabel} onClick={shellWindow.toggleMaximize}>
          {maximized ? <RestoreIcon /> : <MaximizeIcon />}
        </button>
        <button class="win-btn win-close" type="button" title="Close" aria-label="Close" onClick={shellWindow.close}>
          <CloseIcon />
        </button>
      </div>
    </header>
  );
}
