// The Monitors view: the active connection's monitor groups, the saved nodes of the shown group with
// their live values, monitoring toggles, value writes, and one snapshot per group in local storage.
import { useEffect, useRef, useState } from "preact/hooks";
import { app, useApp } from "../state";
import { liveKey } from "../store/app";
import { webStorage } from "../storage";
import { errorText, valueShort } from "../format";
import { FixedBody } from "../components/FixedBody";
import { CreateDialog, DeleteDialog, ReplaceDialog, UploadDialog, type CreateState } from "./monitors/dialogs";
import { MonitorsHeader, MonitorsToolbar } from "./monitors/MonitorsHeader";
import type { RowEdit, RowHandlers, SnapEdit } from "./monitors/MonitorRow";
import { MonitorTable } from "./monitors/MonitorTable";
import { buildSnapshot, editedEntry, readSnapshot, removeSnapshot, writeSnapshot, type Snapshot } from "./monitors/snapshot";
import { notValidText, parseWrite } from "./monitors/values";
import { useUpload } from "./monitors/useUpload";

const storage = webStorage();

function Empty(props: { glyph: string; title: string; line: string; button: string; onClick: () => void }) {
  return (
    <div class="empty-state">
      <div class="glyph" aria-hidden="true">{props.glyph}</div>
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
  const upload = useUpload(active?.id ?? null, snapshot, () => setSnapEdit(null));

  // A new shown group forgets the old one's snapshot, edits, dialogs and errors.
  const shownId = shown?.id ?? null;
  useEffect(() => {
    setSnapshot(shownId === null ? null : readSnapshot(storage, shownId));
    setRowEdit(null);
    setSnapEdit(null);
    setReplaceOpen(false);
    upload.close();
    setCaptureError(null);
  }, [shownId]);

  const capture = async () => {
    if (!active || !shown || rows.length === 0) return;
    setCapturing(true);
    setCaptureError(null);
    try {
      const items = await app.actions.readNodeValues(active.id, rows.map((r) => r.node_id));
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
    upload.close();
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
        const results = await app.actions.writeValues(conn.id, [{ node_id: node.node_id, data_type: node.data_type, value: parsed.value }]);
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
      const entries = snap.entries.map((e) => (e.node_id === edit.nodeId ? editedEntry(e, edit.draft) : e));
      storeSnapshot({ ...snap, entries });
      setSnapEdit(null);
    },
    cancel() {
      setRowEdit(null);
      setSnapEdit(null);
    },
  }).current;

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
      <MonitorTable
        rows={rows}
        connected={connected}
        entryOf={entryOf}
        rowEdit={rowEdit}
        snapEdit={snapEdit}
        on={handlers}
      />
    );
  }

  return (
    <div class="view view-monitors">
      <MonitorsHeader liveCount={liveCount} rowCount={rows.length} group={shown} snapshot={snapshot} mode={active ? mode : null} active={!!active} />
      <FixedBody>
        {active && (
          <MonitorsToolbar
            groups={groups}
            shown={shown}
            snapshot={snapshot}
            rowCount={rows.length}
            allMonitored={allMonitored}
            connected={connected}
            capturing={capturing}
            on={{
              setAll: () => void app.actions.setAllMonitoring(rows.map((r) => r.id), !allMonitored),
              capture: () => (snapshot ? setReplaceOpen(true) : void capture()),
              upload: upload.open,
              clear: clearSnapshot,
              choose: (id) => (id === null ? setCreate({ name: "", busy: false, error: null }) : app.actions.setActiveMonitor(id)),
              remove: () => setDeleting({ busy: false }),
            }}
          />
        )}
        {captureError !== null && <div class="red error-line snap-error">{"✗ " + captureError}</div>}
        {body}
      </FixedBody>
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
      {upload.state && snapshot && (
        <UploadDialog
          snapshot={snapshot}
          state={upload.state}
          connected={connected}
          onTick={(id, tick) => upload.change(id, { tick })}
          onText={(id, text) => upload.change(id, { text, unset: false })}
          onAll={upload.selectAll}
          onWrite={upload.write}
          onClose={upload.close}
        />
      )}
    </div>
  );
}
