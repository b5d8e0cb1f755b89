// The rows of the Servers view's table: a group's header (a drop zone for connections, renamed by a
// double click) and a connection with its actions, and the line that adds a group under the table.
import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { isErrorStatus } from "../../chrome/Sidebar";
import { lostState } from "../../store/connectionWatch";
import { Spinner } from "../../components/Spinner";
import { BinIcon, BrokenLinkIcon, LinkIcon, PencilIcon, PinIcon } from "../../components/icons";
import type { ConnectionInfo } from "../../types";

/** An input that takes the focus when it appears. */
export function AutoFocusInput(props: JSX.InputHTMLAttributes<HTMLInputElement>) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => ref.current?.focus(), []);
  return <input ref={ref} {...props} />;
}

function StatusBadge({ conn }: { conn: ConnectionInfo }) {
  const error = isErrorStatus(conn.status);
  const cls = conn.connected ? "badge green" : error ? "badge red" : "badge";
  const text = (conn.connected || error ? "● " : "○ ") + conn.status;
  // A lost connection says first whether it still tries: its reason can be long, and the badge is
  // cut to its column.
  const lost = conn.connected ? null : lostState(conn.status);
  return (
    <span class={cls} title={text}>
      {lost !== null ? `● ${lost} · ${conn.status}` : text}
    </span>
  );
}

export interface GroupHeaderHandlers {
  toggleSection(key: string): void;
  dragOver(key: string): void;
  dragLeave(): void;
  drop(e: DragEvent, group: string | null): void;
  startRename(group: string): void;
  renameText(group: string, text: string): void;
  commitRename(): void;
  cancelRename(): void;
  deleteGroup(group: string): void;
}

interface GroupHeaderProps {
  sectionKey: string;
  /** Null for the section of connections without a group. */
  group: string | null;
  count: number;
  collapsed: boolean;
  dropTarget: boolean;
  /** The new name while this group is being renamed. */
  renameText: string | null;
  on: GroupHeaderHandlers;
}

export function GroupHeaderRow({ sectionKey, group, count, collapsed, dropTarget, renameText, on }: GroupHeaderProps) {
  return (
    <tr
      class={dropTarget ? "group-header-row drag-over" : "group-header-row"}
      onDragOver={(e) => {
        e.preventDefault();
        if (e.dataTransfer) e.dataTransfer.dropEffect = "move";
        on.dragOver(sectionKey);
      }}
      onDragLeave={(e) => {
        // Moving onto a child of the header is not leaving it.
        const to = e.relatedTarget;
        if (!(to instanceof Node && e.currentTarget.contains(to))) on.dragLeave();
      }}
      onDrop={(e) => on.drop(e, group)}
    >
      <td colSpan={6}>
        <div class="group-header-bar">
          <button type="button" class="group-toggle" title={collapsed ? "expand" : "collapse"} onClick={() => on.toggleSection(sectionKey)}>
            {collapsed ? "▸" : "▾"}
          </button>
          {group !== null && renameText !== null ? (
            <AutoFocusInput
              class="input group-rename-input"
              value={renameText}
              onInput={(e) => on.renameText(group, e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") e.currentTarget.blur();
                else if (e.key === "Escape") on.cancelRename();
              }}
              onBlur={() => on.commitRename()}
            />
          ) : group !== null ? (
            <span class="group-header" title="double-click to rename" onDblClick={() => on.startRename(group)}>
              {group}
            </span>
          ) : (
            <span class="group-header">ungrouped</span>
          )}
          <span class="group-count">{count}</span>
          {group !== null && renameText === null ? (
            <button
              type="button"
              class="icon-btn danger group-delete-btn"
              title="delete group"
              aria-label="delete group"
              onClick={() => on.deleteGroup(group)}
            >
              ×
            </button>
          ) : null}
        </div>
      </td>
    </tr>
  );
}

export interface ConnectionRowHandlers {
  pin(c: ConnectionInfo): void;
  connect(c: ConnectionInfo): void;
  disconnect(c: ConnectionInfo): void;
  edit(c: ConnectionInfo): void;
  remove(c: ConnectionInfo): void;
  dragStart(): void;
  dragEnd(): void;
}

export function ConnectionRow({ c, busy, on }: { c: ConnectionInfo; busy: boolean; on: ConnectionRowHandlers }) {
  return (
    <tr
      class="draggable-row"
      draggable
      onDragStart={(e) => {
        e.dataTransfer?.setData("text/plain", c.id);
        if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
        on.dragStart();
      }}
      onDragEnd={() => on.dragEnd()}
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
          onClick={() => on.pin(c)}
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
          {busy ? (
            <Spinner />
          ) : (
            <>
              {c.connected ? (
                <button type="button" class="icon-btn warn" title="disconnect" aria-label="disconnect" onClick={() => on.disconnect(c)}>
                  <BrokenLinkIcon size={14} />
                </button>
              ) : (
                <button type="button" class="icon-btn" title="connect" aria-label="connect" onClick={() => on.connect(c)}>
                  <LinkIcon size={14} />
                </button>
              )}
              <button type="button" class="icon-btn edit-btn" title="edit" aria-label="edit" onClick={() => on.edit(c)}>
                <PencilIcon />
              </button>
              <button type="button" class="icon-btn danger" title="remove" aria-label="remove" onClick={() => on.remove(c)}>
                <BinIcon />
              </button>
            </>
          )}
        </div>
      </td>
    </tr>
  );
}

interface GroupAddProps {
  /** The name typed so far, or null while the input is closed. */
  text: string | null;
  onOpen(): void;
  onInput(text: string): void;
  onCreate(): void;
  onCancel(): void;
}

export function GroupAdd({ text, onOpen, onInput, onCreate, onCancel }: GroupAddProps) {
  return (
    <div class="group-add-row">
      <button type="button" class="icon-btn" title="new group" aria-label="new group" onClick={onOpen}>
        +
      </button>
      {text !== null ? (
        <>
          <AutoFocusInput
            class="input group-add-input"
            placeholder="group name"
            value={text}
            onInput={(e) => onInput(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") onCreate();
              else if (e.key === "Escape") onCancel();
            }}
          />
          <button type="button" class="icon-btn primary" title="ok" onClick={onCreate}>
            ✓
          </button>
          <button type="button" class="icon-btn danger" title="cancel" onClick={onCancel}>
            ×
          </button>
        </>
      ) : null}
    </div>
  );
}
