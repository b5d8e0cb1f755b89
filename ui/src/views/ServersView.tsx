import { useEffect, useRef, useState } from "preact/hooks";
import { NARROW_TABLE, SERVER_COLUMNS } from "../components/columns";
import { ErrorText } from "../components/ErrorText";
import { FixedBody } from "../components/FixedBody";
import { TableRoom, tableStyle, useTableRoom } from "../components/TableRoom";
import { errorText } from "../format";
import { app, useApp } from "../state";
import type { ConnectionInfo } from "../types";
import { ConnectionDialog } from "./servers/ConnectionDialog";
import { ConnectionRow, GroupAdd, GroupHeaderRow, type ConnectionRowHandlers, type GroupHeaderHandlers } from "./servers/ServerRows";
import { buildRows } from "./servers/serversRules";

/** The dialog's target: a new connection, or the one being edited. */
type DialogTarget = { editing: ConnectionInfo | null };

export function ServersView() {
  const connections = useApp((s) => s.connections);
  const [groups, setGroups] = useState<string[]>([]);
  const [dialog, setDialog] = useState<DialogTarget | null>(null);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [newGroup, setNewGroup] = useState("");
  const [renaming, setRenaming] = useState<{ group: string; text: string } | null>(null);
  const [room, tableWidth, columns] = useTableRoom(SERVER_COLUMNS);
  const [dragging, setDragging] = useState(false);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  // A rename ends once: Enter leaves the input, and leaving commits; Escape cancels before that.
  const renameEnded = useRef(false);

  const loadGroups = async () => {
    try {
      setGroups(await app.actions.listGroups());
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
      await a.reconnect(c.id);
      if (app.store.getState().autoBrowseOnConnect) a.setActiveConnection(c.id);
    });
  const disconnect = (c: ConnectionInfo) =>
    onConnection(c.id, async () => {
      await a.disconnect(c.id);
    });
  const remove = (c: ConnectionInfo) =>
    onConnection(c.id, async () => {
      await a.removeConnection(c.id);
    });
  const pin = (c: ConnectionInfo) =>
    onConnection(c.id, async () => {
      await a.setConnectionPinned(c.id, !c.pinned);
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

  const createGroup = async () => {
    const name = newGroup.trim();
    if (name === "") return;
    if (
      await onGroup(async () => {
        await a.createGroup(name);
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
    if (await onGroup(() => a.renameGroup(group, name))) {
      renameEnded.current = true;
      setRenaming(null);
      await loadGroups();
    }
  };
  const cancelRename = () => {
    renameEnded.current = true;
    setRenaming(null);
  };

  const deleteGroup = (group: string) =>
    onGroup(async () => {
      await a.deleteGroup(group);
      await loadGroups();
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
      await a.setConnectionGroup(id, group ?? "");
    });
  };

  const closeDialog = async (savedId?: string) => {
    const wasNew = dialog?.editing === null;
    setDialog(null);
    await Promise.all([a.refreshConnections(), a.refreshSavedNodes()]);
    if (wasNew && savedId && app.store.getState().autoBrowseOnConnect) a.setActiveConnection(savedId);
  };

  const headerHandlers: GroupHeaderHandlers = {
    toggleSection,
    dragOver: setDropTarget,
    dragLeave: () => setDropTarget(null),
    drop: onDrop,
    startRename,
    renameText: (group, text) => setRenaming({ group, text }),
    commitRename: () => void commitRename(),
    cancelRename,
    deleteGroup: (group) => void deleteGroup(group),
  };
  const rowHandlers: ConnectionRowHandlers = {
    pin: (c) => void pin(c),
    connect: (c) => void connect(c),
    disconnect: (c) => void disconnect(c),
    edit: (c) => setDialog({ editing: c }),
    remove: (c) => void remove(c),
    // Changing the table while the drag starts may cancel it; the drop zone appears right after.
    dragStart: () => setTimeout(() => setDragging(true), 0),
    dragEnd: () => {
      setDragging(false);
      setDropTarget(null);
    },
  };

  const rows = buildRows(connections, groups, collapsed, dragging);
  const empty = connections.length === 0 && groups.length === 0;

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
      <FixedBody>
        {error !== null ? (
          <div class="servers-error">
            <ErrorText error={error} />
          </div>
        ) : null}
        {empty ? (
          <div class="empty-state">
            <div class="glyph" aria-hidden="true">▚</div>
            <div class="title">no servers configured</div>
            <div class="muted">add a connection to start browsing the address space</div>
            <button type="button" class="btn btn-primary empty-action" onClick={() => setDialog({ editing: null })}>
              + new connection
            </button>
          </div>
        ) : (
          <TableRoom room={room} class="panel servers-panel">
            <table class={tableWidth < NARROW_TABLE ? "table servers-table narrow" : "table servers-table"} style={tableStyle(columns)}>
              <colgroup>
                {columns.map((w, i) => (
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
                    <GroupHeaderRow
                      key={"h:" + row.key}
                      sectionKey={row.key}
                      group={row.group}
                      count={row.count}
                      collapsed={row.collapsed}
                      dropTarget={dropTarget === row.key}
                      renameText={row.group !== null && renaming?.group === row.group ? renaming.text : null}
                      on={headerHandlers}
                    />
                  ) : row.kind === "empty" ? (
                    <tr key={"e:" + row.key} class="group-empty-row">
                      <td colSpan={6} class="group-empty-text">
                        drag connections here
                      </td>
                    </tr>
                  ) : (
                    <ConnectionRow key={"c:" + row.connection.id} c={row.connection} busy={busyId === row.connection.id} on={rowHandlers} />
                  ),
                )}
              </tbody>
            </table>
            <GroupAdd
              text={adding ? newGroup : null}
              onOpen={() => setAdding(true)}
              onInput={setNewGroup}
              onCreate={() => void createGroup()}
              onCancel={() => setAdding(false)}
            />
          </TableRoom>
        )}
      </FixedBody>
      {dialog ? <ConnectionDialog editing={dialog.editing} onClose={(id) => void closeDialog(id)} /> : null}
    </div>
  );
}
