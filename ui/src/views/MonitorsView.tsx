// The Monitors view: the active connection's monitor groups, the saved nodes of the shown group with
// their live values, monitoring toggles, value writes, and one snapshot per group in local storage.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { ChoiceList } from "../components/ChoiceList";
import { Spinner } from "../components/Spinner";
import { fitColumns, MONITOR_COLUMNS, NARROW_TABLE } from "../components/columns";
import { useWidth } from "../components/useWidth";
import { WINDOW_FROM, useRowWindow } from "../components/windowing";
import { CameraIcon, EraserIcon, UploadIcon } from "../components/icons";
import { app, useApp } from "../state";
import { liveKey } from "../store/app";
import { webStorage } from "../storage";
import { valueShort } from "../format";
import type { WriteEntry } from "../types";
import { CreateDialog, DeleteDialog, ReplaceDialog, UploadDialog, type CreateState, type UploadLine, type UploadState } from "./monitors/dialogs";
import { MonitorRow, type RowEdit, type RowHandlers, type SnapEdit } from "./monitors/MonitorRow";
import { buildSnapshot, readSnapshot, removeSnapshot, writeSnapshot, type Snapshot } from "./monitors/snapshot";
import { clockText, isWritable, notValidText, parseWrite } from "./monitors/values";

const NEW_GROUP = "__new__";
const storage = webStorage();
const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

const Spacer = ({ height }: { height: number }) => (
  <tr data-spacer="1" aria-hidden="true" class="table-spacer" style={{ height: `${height}px` }}>
    <td colSpan={8} />
  </tr>
);

function Empty(props: { glyph: string; title: string; line: string; button: string; onClick: () => void }) {
  return (
    <div class="empty-state">
      <div class="glyph">{props.glyph}</div>
      <div class="title">{props.title}</div>
      <div>{props.line}</div>
      <button type="button" class="btn" onClick={props.onClick}>
        {props.button}
      </button>
    </div>
  );
}

export function MonitorsView() {
  const active = useApp((s) => app.activeConnection(s));
  const monitors = useApp((s) => s.monitors);
  const savedNodes = useApp((s) => s.savedNodes);
  const activeMonitorId = useApp((s) => s.activeMonitorId);
  const mode = useApp((s) => s.connectionSettings?.monitor_mode ?? null);

  const groups = active ? monitors.filter((m) => m.connection_id === active.id) : [];
  const shown = groups.find((m) => m.id === activeMonitorId) ?? null;
  const rows = shown && active ? savedNodes.filter((n) => n.connection_id === active.id && n.monitor_id === shown.id) : [];
  const connected = active?.connected ?? false;
  const liveCount = connected ? rows.filter((r) => r.monitored).length : 0;
  const allMonitored = rows.length > 0 && rows.every((r) => r.monitored);

  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [capturing, setCapturing] = useState(false);
  const [captureError, setCaptureError] = useState<string | null>(null);
  const [replaceOpen, setReplaceOpen] = useState(false);
  const [create, setCreate] = useState<CreateState | null>(null);
  const [deleting, setDeleting] = useState<{ busy: boolean } | null>(null);
  const [rowEdit, setRowEdit] = useState<RowEdit | null>(null);
  const [snapEdit, setSnapEdit] = useState<SnapEdit | null>(null);
  const [upload, setUpload] = useState<UploadState | null>(null);
  const closeTimer = useRef(0);

  // A new shown group forgets the old one's snapshot, edits, dialogs and errors.
  const shownId = shown?.id ?? null;
  useEffect(() => {
    setSnapshot(shownId === null ? null : readSnapshot(storage, shownId));
    setRowEdit(null);
    setSnapEdit(null);
    setReplaceOpen(false);
    setUpload(null);
    setCaptureError(null);
    clearTimeout(closeTimer.current);
  }, [shownId]);
  useEffect(() => () => clearTimeout(closeTimer.current), []);

  const capture = async () => {
    if (!active || !shown || rows.length === 0) return;
    setCapturing(true);
    setCaptureError(null);
    try {
      const items = await api.readNodeValues(active.id, rows.map((r) => r.node_id));
      const s = buildSnapshot(active.id, shown.id, rows, items, new Date());
      writeSnapshot(storage, s);
      setSnapshot(s);
    } catch (e) {
      setCaptureError(errorText(e));
    }
    setCapturing(false);
  };

  const storeSnapshot = (s: Snapshot) => {
    writeSnapshot(storage, s);
    setSnapshot(s);
  };

  const clearSnapshot = () => {
    if (!shown) return;
    removeSnapshot(storage, shown.id);
    setSnapshot(null);
    setUpload(null);
  };

  const entryOf = (nodeId: string) => snapshot?.entries.find((e) => e.node_id === nodeId);

  // Handlers stay one object for the life of the view, so rows redraw only for their own changes.
  const latest = useRef({ rows, rowEdit, snapEdit, snapshot, active });
  latest.current = { rows, rowEdit, snapEdit, snapshot, active };
  const handlers = useRef<RowHandlers>({
    toggle: (node) => void app.actions.toggleMonitoring(node.id),
    remove: (node) => void app.actions.removeSavedNode(node.id),
    startEdit(node) {
      const key = liveKey(node.connection_id, node.node_id);
      const { monitoredValues } = app.store.getState();
      const draft = monitoredValues.has(key) ? valueShort(monitoredValues.get(key)) : "";
      setSnapEdit(null);
      setRowEdit({ id: node.id, draft, shown: draft, busy: false, error: null });
    },
    startSnapEdit(entry) {
      setRowEdit(null);
      setSnapEdit({ nodeId: entry.node_id, draft: entry.text, error: null });
    },
    draft: (text) => setRowEdit((e) => e && { ...e, draft: text, error: null }),
    snapDraft: (text) => setSnapEdit((e) => e && { ...e, draft: text, error: null }),
    async enter(node) {
      const { rowEdit: edit, active: conn } = latest.current;
      if (!edit || !conn || edit.busy) return;
      const parsed = parseWrite(node.data_type, edit.draft, edit.draft !== edit.shown);
      if (!parsed.ok) return setRowEdit({ ...edit, error: notValidText(node.data_type) });
      const { monitoredValues } = app.store.getState();
      if (Array.isArray(monitoredValues.get(liveKey(node.connection_id, node.node_id)))) {
        return setRowEdit({ ...edit, error: "array values cannot be written" });
      }
      setRowEdit({ ...edit, busy: true, error: null });
      try {
        const results = await api.writeValues(conn.id, [{ node_id: node.node_id, data_type: node.data_type, value: parsed.value }]);
        const status = results[0]?.status;
        // Nothing is read back: the cell shows the next live value.
        if (status === "Good") setRowEdit((e) => (e?.id === edit.id ? null : e));
        else setRowEdit((e) => (e?.id === edit.id ? { ...e, busy: false, error: status ?? "write failed" } : e));
      } catch (e) {
        setRowEdit((cur) => (cur?.id === edit.id ? { ...cur, busy: false, error: errorText(e) } : cur));
      }
    },
    snapEnter() {
      const { snapEdit: edit, snapshot: snap } = latest.current;
      if (!edit || !snap) return;
      const entry = snap.entries.find((e) => e.node_id === edit.nodeId);
      if (!entry) return;
      if (!parseWrite(entry.data_type, edit.draft).ok) return setSnapEdit({ ...edit, error: notValidText(entry.data_type) });
      const entries = snap.entries.map((e) => (e.node_id === edit.nodeId ? { ...e, text: edit.draft, ok: true } : e));
      storeSnapshot({ ...snap, entries });
      setSnapEdit(null);
    },
    cancel() {
      setRowEdit(null);
      setSnapEdit(null);
    },
  }).current;

  const openUpload = () => {
    if (!snapshot) return;
    const lines = new Map<string, UploadLine>();
    for (const e of snapshot.entries) lines.set(e.node_id, { text: e.text, tick: e.ok && isWritable(e.data_type) });
    setSnapEdit(null);
    setUpload({ lines, writing: false });
  };

  const changeLine = (nodeId: string, change: Partial<UploadLine>) =>
    setUpload((u) => {
      if (!u) return u;
      const lines = new Map(u.lines);
      lines.set(nodeId, { ...(lines.get(nodeId) ?? { text: "", tick: false }), ...change });
      return { ...u, lines };
    });

  const selectAll = (tick: boolean) =>
    setUpload((u) => {
      if (!u || !snapshot) return u;
      const lines = new Map(u.lines);
      for (const e of snapshot.entries) {
        const line = lines.get(e.node_id) ?? { text: e.text, tick: false };
        lines.set(e.node_id, { ...line, tick: tick && isWritable(e.data_type) });
      }
      return { ...u, lines };
    });

  const writeUpload = async () => {
    if (!active || !snapshot || !upload || upload.writing) return;
    const lines = new Map(upload.lines);
    const writes: WriteEntry[] = [];
    let parseErrors = 0;
    for (const [id, line] of lines) lines.set(id, { ...line, parseError: undefined });
    for (const e of snapshot.entries) {
      const line = lines.get(e.node_id);
      if (!line?.tick) continue;
      const parsed = parseWrite(e.data_type, line.text ?? "");
      if (parsed.ok) writes.push({ node_id: e.node_id, data_type: e.data_type, value: parsed.value });
      else {
        lines.set(e.node_id, { ...line, parseError: notValidText(e.data_type) });
        parseErrors++;
      }
    }
    if (writes.length === 0) return setUpload({ ...upload, lines });
    for (const [id, line] of lines) lines.set(id, { ...line, result: undefined });
    setUpload({ lines, writing: true });
    const results = new Map<string, string>();
    try {
      for (const r of await api.writeValues(active.id, writes)) results.set(r.node_id, r.status);
    } catch (e) {
      for (const w of writes) results.set(w.node_id, errorText(e));
    }
    setUpload((u) => {
      if (!u) return u;
      const next = new Map(u.lines);
      for (const [id, status] of results) {
        const line = next.get(id);
        if (line) next.set(id, { ...line, result: status });
      }
      return { lines: next, writing: false };
    });
    if (parseErrors === 0 && writes.every((w) => results.get(w.node_id) === "Good")) {
      clearTimeout(closeTimer.current);
      closeTimer.current = window.setTimeout(() => setUpload(null), 1000);
    }
  };

  const createGroup = async () => {
    if (!active || !create || create.busy) return;
    const name = create.name.trim();
    if (name === "") return;
    setCreate({ ...create, busy: true });
    try {
      await app.actions.createMonitor(active.id, name);
      setCreate(null);
    } catch (e) {
      setCreate((c) => c && { ...c, busy: false, error: errorText(e) });
    }
  };

  const deleteGroup = async () => {
    if (!shown) return;
    setDeleting({ busy: true });
    // The snapshot goes only once the group is gone, so a failed delete loses nothing.
    if (await app.actions.deleteMonitor(shown.id)) removeSnapshot(storage, shown.id);
    setDeleting(null);
  };

  // Thousands of rows: only those in view are drawn.
  const tbody = useRef<HTMLTableSectionElement>(null);
  const [panel, tableWidth] = useWidth();
  const columns = fitColumns(tableWidth, MONITOR_COLUMNS);
  const win = useRowWindow(tbody, rows.length, rows.length >= WINDOW_FROM, 45);

  const view = app.actions.setView;
  let body;
  if (!active) {
    body = (
      <Empty glyph="◈" title="no server selected" line="select a connection from the sidebar to manage its monitor groups" button="servers" onClick={() => view("servers")} />
    );
  } else if (groups.length === 0) {
    body = (
      <Empty
        glyph="◎"
        title="no monitor group"
        line={`create a monitor group for “${active.name}” to start saving nodes`}
        button="new monitor group"
        onClick={() => setCreate({ name: "", busy: false, error: null })}
      />
    );
  } else if (rows.length === 0) {
    body = (
      <Empty glyph="◉" title="no monitored variables" line="browse a server and add nodes here to watch them live" button="open browser" onClick={() => view("browser")} />
    );
  } else {
    body = (
      <div class="panel" ref={panel}>
        <table class={tableWidth < NARROW_TABLE ? "table monitor-table narrow" : "table monitor-table"}>
          <colgroup>
            {columns.map((w, i) => (
              <col key={i} style={{ width: `${w}px` }} />
            ))}
          </colgroup>
          <thead>
            <tr>
              <th>state</th>
              <th>variable</th>
              <th>node id</th>
              <th>type</th>
              <th>value</th>
              <th>snapshot</th>
              <th>updated</th>
              <th class="cell-end" />
            </tr>
          </thead>
          <tbody ref={tbody}>
            {win.first > 0 && <Spacer height={win.first * win.rowHeight} />}
            {rows.slice(win.first, win.last).map((node, i) => (
              <MonitorRow
                key={node.id}
                node={node}
                connected={connected}
                inView={win.inView(win.first + i)}
                entry={entryOf(node.node_id)}
                edit={rowEdit?.id === node.id ? rowEdit : null}
                snapEdit={snapEdit !== null && snapEdit.nodeId === node.node_id && entryOf(node.node_id) ? snapEdit : null}
                on={handlers}
              />
            ))}
            {win.last < rows.length && <Spacer height={(rows.length - win.last) * win.rowHeight} />}
          </tbody>
        </table>
      </div>
    );
  }

  const groupOptions = [...groups.map((g) => ({ value: g.id, label: g.name })), { value: NEW_GROUP, label: "+ new monitor…" }];
  const entries = snapshot?.entries.length ?? 0;

  return (
    <div class="view view-monitors">
      <div class="view-header">
        <h1 class="view-title">
          ~ monitors
          <span class="path" title={shown?.name}>
            {`${liveCount} live · ${rows.length} saved`}
            {shown && ` · ${shown.name}`}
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
      <div class="view-body">
        {active && (
          <div class="table-toolbar">
            <div class="toolbar-left">
              <button
                type="button"
                class={allMonitored ? "icon-btn" : "icon-btn primary"}
                title={allMonitored ? "turn all off" : "make all live"}
                aria-label={allMonitored ? "turn all off" : "make all live"}
                disabled={rows.length === 0 || !connected}
                onClick={() => void app.actions.setAllMonitoring(rows.map((r) => r.id), !allMonitored)}
              >
                {allMonitored ? "○" : "◉"}
              </button>
              <span class="toolbar-sep" />
              <button
                type="button"
                class="icon-btn"
                title="capture a snapshot of the current values"
                aria-label="capture snapshot"
                disabled={!connected || rows.length === 0}
                onClick={() => (snapshot ? setReplaceOpen(true) : void capture())}
              >
                {capturing ? <Spinner /> : <CameraIcon />}
              </button>
              <button
                type="button"
                class="icon-btn"
                title={snapshot ? `upload snapshot values (${entries} values)` : "no snapshot captured"}
                aria-label="upload snapshot values"
                disabled={!snapshot || !connected}
                onClick={openUpload}
              >
                <UploadIcon />
              </button>
              <button type="button" class="icon-btn" title="clear the stored snapshot" aria-label="clear snapshot" disabled={!snapshot} onClick={clearSnapshot}>
                <EraserIcon />
              </button>
            </div>
            <div class="toolbar-right">
              <ChoiceList
                value={shown?.id ?? NEW_GROUP}
                options={groupOptions}
                width={220}
                title="monitor group"
                onChange={(id) => (id === NEW_GROUP ? setCreate({ name: "", busy: false, error: null }) : app.actions.setActiveMonitor(id))}
              />
              <button
                type="button"
                class="icon-btn danger"
                title="delete monitor group"
                aria-label="delete monitor group"
                disabled={!shown}
                onClick={() => setDeleting({ busy: false })}
              >
                ×
              </button>
            </div>
          </div>
        )}
        {captureError !== null && <div class="red snap-error">{"✗ " + captureError}</div>}
        {body}
      </div>
      {create && (
        <CreateDialog
          state={create}
          onName={(name) => setCreate((c) => c && { ...c, name, error: null })}
          onCreate={createGroup}
          onCancel={() => setCreate(null)}
        />
      )}
      {deleting && shown && <DeleteDialog name={shown.name} rows={rows.length} busy={deleting.busy} onDelete={deleteGroup} onCancel={() => setDeleting(null)} />}
      {replaceOpen && snapshot && (
        <ReplaceDialog
          capturedAt={snapshot.captured_at}
          busy={capturing}
          onReplace={async () => {
            await capture();
            setReplaceOpen(false);
          }}
          onCancel={() => setReplaceOpen(false)}
        />
      )}
      {upload && snapshot && (
        <UploadDialog
          snapshot={snapshot}
          state={upload}
          connected={connected}
          onTick={(id, tick) => changeLine(id, { tick })}
          onText={(id, text) => changeLine(id, { text })}
          onAll={selectAll}
          onWrite={writeUpload}
          onClose={() => setUpload(null)}
        />
      )}
    </div>
  );
}
