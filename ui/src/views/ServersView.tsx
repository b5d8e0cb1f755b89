import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { isErrorStatus } from "../chrome/Sidebar";
import { fitColumns, NARROW_TABLE, SERVER_COLUMNS } from "../components/columns";
import { ErrorText } from "../components/ErrorText";
import { Spinner } from "../components/Spinner";
import { useWidth } from "../components/useWidth";
import { BinIcon, BrokenLinkIcon, LinkIcon, PencilIcon, PinIcon } from "../components/icons";
import { errorText } from "../format";
import { app, useApp } from "../state";
import type { ConnectionInfo } from "../types";
import { ConnectionDialog } from "./ConnectionDialog";
import { buildRows } from "./serversRules";

/** An input that takes the focus when it appears. */
function AutoFocusInput(props: JSX.InputHTMLAttributes<HTMLInputElement>) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => ref.current?.focus(), []);
  return <input ref={ref} {...props} />;
}

/** The dialog's target: a new connection, or the one being edited. */
type DialogTarget = { editing: ConnectionInfo | null };

function StatusBadge({ conn }: { conn: ConnectionInfo }) {
  const error = isErrorStatus(conn.status);
  const cls = conn.connected ? "badge green" : error ? "badge red" : "badge";
  const text = (conn.connected || error ? "● " : "○ ") + conn.status;
  return (
    <span class={cls} title={text}>
      {text}
    </span>
  );
}

export function ServersView() {
  const connections = useApp((s) => s.connections);
  const [groups, setGroups] = useState<string[]>([]);
  const [dialog, setDialog] = useState<DialogTarget | null>(null);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [newGroup, setNewGroup] = useState("");
  const [renaming, setRenaming] = useState<{ group: string; text: string } | null>(null);
  const [panel, tableWidth] = useWidth();
  const [dragging, setDragging] = useState(false);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  // A rename ends once: Enter leaves the input, and leaving commits; Escape cancels before that.
  const renameEnded = useRef(false);

  const loadGroups = async () => {
    try {
      setGroups(await api.listGroups());
    } catch {
      // a failed load keeps the names it had and shows nothing
    }
  };
  useEffect(() => {
    void loadGroups();
  }, []);

  const a = app.actions;

  /** One action on a connection: the row shows the spinner, a failure the view's error. */
  const onConnection = async (id: string, body: () => Promise<unknown>) => {
    setBusyId(id);
    setError(null);
    try {
      await body();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusyId(null);
    }
  };
  const connect = (c: ConnectionInfo) =>
    onConnection(c.id, async () => {
      if (c.connected) return;
      await api.reconnect(c.id);
      await Promise.all([a.refreshConnections(), a.refreshSavedNodes()]);
      if (app.store.getState().autoBrowseOnConnect) a.setActiveConnection(c.id);
    });
  const disconnect = (c: ConnectionInfo) =>
    onConnection(c.id, async () => {
      await api.disconnect(c.id);
      await a.refreshConnections();
    });
  const remove = (c: ConnectionInfo) =>
    onConnection(c.id, async () => {
      await api.removeConnection(c.id);
      await Promise.all([a.refreshConnections(), a.refreshSavedNodes(), a.refreshMonitors()]);
    });
  const pin = (c: ConnectionInfo) =>
    onConnection(c.id, async () => {
      await api.setConnectionPinned(c.id, !c.pinned);
      await a.refreshConnections();
    });

  /** Group actions and drops report a failure but leave an earlier error until then. */
  const onGroup = async (body: () => Promise<unknown>) => {
    try {
      await body();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    }
  };
  const reloadAfterGroupChange = () => Promise.all([loadGroups(), a.refreshConnections()]);

  const createGroup = async () => {
    const name = newGroup.trim();
    if (name === "") return;
    if (
      await onGroup(async () => {
        await api.createGroup(name);
      })
    ) {
      setNewGroup("");
      setAdding(false);
      await loadGroups();
    }
  };

  const startRename = (group: string) => {
    renameEnded.current = false;
    setRenaming({ group, text: group });
  };
  const commitRename = async () => {
    if (!renaming || renameEnded.current) return;
    const { group, text } = renaming;
    const name = text.trim();
    if (name === "" || name === group) {
      renameEnded.current = true;
      setRenaming(null);
      return;
    }
    if (await onGroup(() => api.renameGroup(group, name))) {
      renameEnded.current = true;
      setRenaming(null);
      await reloadAfterGroupChange();
    }
  };
  const cancelRename = () => {
    renameEnded.current = true;
    setRenaming(null);
  };

  const deleteGroup = (group: string) =>
    onGroup(async () => {
      await api.deleteGroup(group);
      await reloadAfterGroupChange();
    });

  const toggleSection = (key: string) =>
    setCollapsed((old) => {
      const next = new Set(old);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  const onDrop = (e: DragEvent, group: string | null) => {
    e.preventDefault();
    setDragging(false);
    setDropTarget(null);
    const id = e.dataTransfer?.getData("text/plain") ?? "";
    if (id === "") return;
    void onGroup(async () => {
      await api.setConnectionGroup(id, group ?? "");
      await a.refreshConnections();
    });
  };

  const closeDialog = async (savedId?: string) => {
    const wasNew = dialog?.editing === null;
    setDialog(null);
    await Promise.all([a.refreshConnections(), a.refreshSavedNodes()]);
    if (wasNew && savedId && app.store.getState().autoBrowseOnConnect) a.setActiveConnection(savedId);
  };

  const rows = buildRows(connections, groups, collapsed, dragging);
  const empty = connections.length === 0 && groups.length === 0;

  const header = (key: string, group: string | null, count: number, isCollapsed: boolean) => (
    <tr
      key={"h:" + key}
      class={dropTarget === key ? "group-header-row drag-over" : "group-header-row"}
      onDragOver={(e) => {
        e.preventDefault();
        if (e.dataTransfer) e.dataTransfer.dropEffect = "move";
        setDropTarget(key);
      }}
      onDragLeave={(e) => {
        // Moving onto a child of the header is not leaving it.
        const to = e.relatedTarget;
        if (!(to instanceof Node && e.currentTarget.contains(to))) setDropTarget(null);
      }}
      onDrop={(e) => onDrop(e, group)}
    >
      <td colSpan={6}>
        <div class="group-header-bar">
          <button
            type="button"
            class="group-toggle"
            title={isCollapsed ? "expand" : "collapse"}
            onClick={() => toggleSection(key)}
          >
            {isCollapsed ? "▸" : "▾"}
          </button>
          {group !== null && renaming?.group === group ? (
            <AutoFocusInput
              class="input group-rename-input"
              value={renaming.text}
              onInput={(e) => setRenaming({ group, text: e.currentTarget.value })}
              onKeyDown={(e) => {
                if (e.key === "Enter") e.currentTarget.blur();
                else if (e.key === "Escape") cancelRename();
              }}
              onBlur={() => void commitRename()}
            />
          ) : group !== null ? (
            <span class="group-header" title="double-click to rename" onDblClick={() => startRename(group)}>
              {group}
            </span>
          ) : (
            <span class="group-header">ungrouped</span>
          )}
          <span class="group-count">{count}</span>
          {group !== null && renaming?.group !== group ? (
            <button
              type="button"
              class="icon-btn danger group-delete-btn"
              title="delete group"
              aria-label="delete group"
              onClick={() => void deleteGroup(group)}
            >
              ×
            </button>
          ) : null}
        </div>
      </td>
    </tr>
  );

  const connectionRow = (c: ConnectionInfo) => (
    <tr
      key={"c:" + c.id}
      class="draggable-row"
      draggable
      onDragStart={(e) => {
        e.dataTransfer?.setData("text/plain", c.id);
        if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
        // Changing the table while the drag starts may cancel it; the drop zone appears right after.
        setTimeout(() => setDragging(true), 0);
      }}
      onDragEnd={() => {
        setDragging(false);
        setDropTarget(null);
      }}
    >
      <td class="drag-handle-cell" aria-hidden="true">
        ⠿
      </td>
      <td>
        <button
          type="button"
          class={c.pinned ? "icon-btn pinned" : "icon-btn"}
          title={c.pinned ? "unpin" : "pin"}
          aria-label={c.pinned ? "unpin" : "pin"}
          onClick={() => void pin(c)}
        >
          <PinIcon filled={c.pinned} />
        </button>
      </td>
      <td>
        <StatusBadge conn={c} />
      </td>
      <td class="cell-name" title={c.name}>
        {c.name}
      </td>
      <td class="cell-id" title={c.url}>
        {c.url}
      </td>
      <td class="cell-actions">
        <div class="row">
          {busyId === c.id ? (
            <Spinner />
          ) : (
            <>
              {c.connected ? (
                <button type="button" class="icon-btn warn" title="disconnect" aria-label="disconnect" onClick={() => void disconnect(c)}>
                  <BrokenLinkIcon size={14} />
                </button>
              ) : (
                <button type="button" class="icon-btn" title="connect" aria-label="connect" onClick={() => void connect(c)}>
                  <LinkIcon size={14} />
                </button>
              )}
              <button
                type="button"
                class="icon-btn edit-btn"
                title="edit"
                aria-label="edit"
                onClick={() => setDialog({ editing: c })}
              >
                <PencilIcon />
              </button>
              <button type="button" class="icon-btn danger" title="remove" aria-label="remove" onClick={() => void remove(c)}>
                <BinIcon />
              </button>
            </>
          )}
        </div>
      </td>
    </tr>
  );

  return (
    <div class="view view-servers">
      <header class="view-header">
        <h1 class="view-title">
          ~ servers<span class="path">{`${connections.length} configured`}</span>
        </h1>
        <div class="view-actions">
          <button
            type="button"
            class="btn btn-primary"
            title="new connection"
            aria-label="new connection"
            onClick={() => setDialog({ editing: null })}
          >
            +
          </button>
        </div>
      </header>
      <div class="view-body">
        {error !== null ? (
          <div class="servers-error">
            <ErrorText error={error} />
          </div>
        ) : null}
        {empty ? (
          <div class="empty-state">
            <div class="glyph">▚</div>
            <div class="title">no servers configured</div>
            <div class="dim">add a connection to start browsing the address space</div>
            <button type="button" class="btn btn-primary empty-action" onClick={() => setDialog({ editing: null })}>
              + new connection
            </button>
          </div>
        ) : (
          <div class="panel servers-panel" ref={panel}>
            <table class={tableWidth < NARROW_TABLE ? "table servers-table narrow" : "table servers-table"}>
              <colgroup>
                {fitColumns(tableWidth, SERVER_COLUMNS).map((w, i) => (
                  <col key={i} style={{ width: `${w}px` }} />
                ))}
              </colgroup>
              <thead>
                <tr>
                  <th class="col-drag" />
                  <th class="col-pin" />
                  <th class="col-status">status</th>
                  <th>name</th>
                  <th>url</th>
                  <th class="col-actions">actions</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((row) =>
                  row.kind === "header" ? (
                    header(row.key, row.group, row.count, row.collapsed)
                  ) : row.kind === "empty" ? (
                    <tr key={"e:" + row.key} class="group-empty-row">
                      <td colSpan={6} class="group-empty-text">
                        drag connections here
                      </td>
                    </tr>
                  ) : (
                    connectionRow(row.connection)
                  ),
                )}
              </tbody>
            </table>
            <div class="group-add-row">
              <button type="button" class="icon-btn" title="new group" aria-label="new group" onClick={() => setAdding(true)}>
                +
              </button>
              {adding ? (
                <>
                  <AutoFocusInput
                    class="input group-add-input"
                    placeholder="group name"
                    value={newGroup}
                    onInput={(e) => setNewGroup(e.currentTarget.value)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") void createGroup();
                      else if (e.key === "Escape") setAdding(false);
                    }}
                  />
                  <button type="button" class="icon-btn primary" title="ok" onClick={() => void createGroup()}>
                    ✓
                  </button>
                  <button type="button" class="icon-btn danger" title="cancel" onClick={() => setAdding(false)}>
                    ×
                  </button>
                </>
              ) : null}
            </div>
          </div>
        )}
      </div>
      {dialog ? <ConnectionDialog editing={dialog.editing} onClose={(id) => void closeDialog(id)} /> : null}
    </div>
  );
}
