// The Monitors view's header (counts, group, snapshot time, how values are obtained, the streaming
// mark) and its toolbar (all live, snapshot capture, upload and clear, the group choice).
import { ChoiceList } from "../../components/ChoiceList";
import { Spinner } from "../../components/Spinner";
import { CameraIcon, EraserIcon, UploadIcon } from "../../components/icons";
import type { Monitor } from "../../types";
import type { Snapshot } from "./snapshot";
import { clockText } from "./values";

const NEW_GROUP = "__new__";

interface HeaderProps {
  liveCount: number;
  rowCount: number;
  group: Monitor | null;
  snapshot: Snapshot | null;
  /** The connection settings' monitor mode, null until they are read. */
  mode: string | null;
  /** A connection is active. */
  active: boolean;
}

export function MonitorsHeader({ liveCount, rowCount, group, snapshot, mode, active }: HeaderProps) {
  return (
    <div class="view-header">
      <h1 class="view-title">
        ~ monitors
        <span class="path" title={group?.name}>
          {`${liveCount} live · ${rowCount} saved`}
          {group && ` · ${group.name}`}
          {snapshot && (
            <>
              {" · "}
              <span class="path-icon">
                <CameraIcon size={11} />
              </span>
              {" " + clockText(new Date(snapshot.captured_at))}
            </>
          )}
        </span>
      </h1>
      {active && (
        <div class="view-actions">
          {mode !== null && (
            <span class="badge method-badge" title="how monitored values are obtained">
              {mode === "polling" ? "⟳ polling" : "▤ subscription"}
            </span>
          )}
          {liveCount > 0 && <Spinner label="streaming" period={130} />}
        </div>
      )}
    </div>
  );
}

export interface ToolbarHandlers {
  setAll(): void;
  capture(): void;
  upload(): void;
  clear(): void;
  /** A group's id, or null for "+ new monitor…". */
  choose(id: string | null): void;
  remove(): void;
}

interface ToolbarProps {
  groups: Monitor[];
  shown: Monitor | null;
  snapshot: Snapshot | null;
  rowCount: number;
  allMonitored: boolean;
  connected: boolean;
  capturing: boolean;
  on: ToolbarHandlers;
}

export function MonitorsToolbar({ groups, shown, snapshot, rowCount, allMonitored, connected, capturing, on }: ToolbarProps) {
  const groupOptions = [...groups.map((g) => ({ value: g.id, label: g.name })), { value: NEW_GROUP, label: "+ new monitor…" }];
  const entries = snapshot?.entries.length ?? 0;
  return (
    <div class="table-toolbar">
      <div class="toolbar-left">
        <button
          type="button"
          class={allMonitored ? "icon-btn" : "icon-btn primary"}
          title={allMonitored ? "turn all off" : "make all live"}
          aria-label={allMonitored ? "turn all off" : "make all live"}
          disabled={rowCount === 0 || !connected}
          onClick={on.setAll}
        >
          {allMonitored ? "○" : "◉"}
        </button>
        <span class="toolbar-sep" />
        <button
          type="button"
          class="icon-btn"
          title="capture a snapshot of the current values"
          aria-label="capture snapshot"
          disabled={!connected || rowCount === 0}
          onClick={on.capture}
        >
          {capturing ? <Spinner /> : <CameraIcon />}
        </button>
        <button
          type="button"
          class="icon-btn"
          title={snapshot ? `upload snapshot values (${entries} values)` : "no snapshot captured"}
          aria-label="upload snapshot values"
          disabled={!snapshot || !connected}
          onClick={on.upload}
        >
          <UploadIcon />
        </button>
        <button type="button" class="icon-btn" title="clear the stored snapshot" aria-label="clear snapshot" disabled={!snapshot} onClick={on.clear}>
          <EraserIcon />
        </button>
      </div>
      <div class="toolbar-right">
        <ChoiceList
          value={shown?.id ?? NEW_GROUP}
          options={groupOptions}
          width={220}
          title="monitor group"
          onChange={(id) => on.choose(id === NEW_GROUP ? null : id)}
        />
        <button
          type="button"
          class="icon-btn danger"
          title="delete monitor group"
          aria-label="delete monitor group"
          disabled={!shown}
          onClick={on.remove}
        >
          ×
        </button>
      </div>
    </div>
  );
}
