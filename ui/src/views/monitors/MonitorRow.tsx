// One saved node of the shown group. Each row reads its own live value from the store, so a value
// that arrives redraws that row only, and only while the row is in view.
import { Component, h, type FunctionComponent } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { flashValue } from "../../components/flashSteps";
import { Spinner } from "../../components/Spinner";
import { valueShort } from "../../format";
import { app, useApp } from "../../state";
import { liveKey } from "../../store/app";
import type { SavedNode } from "../../types";
import type { SnapshotEntry } from "./snapshot";
import { forgetAge, showAge } from "./ageTicks";
import { differs, isWritable, notWritableHint, statusLook } from "./values";

/** A component that redraws only when one of its props changed (compared one by one). */
export function pure<P extends object>(render: FunctionComponent<P>): FunctionComponent<P> {
  function shouldUpdate(this: Component<P>, next: P) {
    const prev = this.props as Record<string, unknown>;
    for (const k in next) if (prev[k] !== (next as Record<string, unknown>)[k]) return true;
    for (const k in prev) if (!(k in next)) return true;
    return false;
  }
  function Pure(this: Component<P>, props: P) {
    this.shouldComponentUpdate = shouldUpdate;
    return h(render, props);
  }
  return Pure as FunctionComponent<P>;
}

export interface RowEdit {
  id: string;
  draft: string;
  /** The shown value the edit started from. */
  shown: string;
  busy: boolean;
  error: string | null;
}

export interface SnapEdit {
  nodeId: string;
  draft: string;
  error: string | null;
}

export interface RowHandlers {
  toggle(node: SavedNode): void;
  remove(node: SavedNode): void;
  startEdit(node: SavedNode): void;
  startSnapEdit(entry: SnapshotEntry): void;
  draft(text: string): void;
  snapDraft(text: string): void;
  enter(node: SavedNode): void;
  snapEnter(): void;
  cancel(): void;
}

interface RowProps {
  node: SavedNode;
  connected: boolean;
  /** Within the scrolled area: a drawn row outside it (drawn ahead for scrolling) keeps what it
   *  shows until it comes into view. */
  inView: boolean;
  entry: SnapshotEntry | undefined;
  edit: RowEdit | null;
  snapEdit: SnapEdit | null;
  on: RowHandlers;
}

const isArray = Array.isArray;

export const MonitorRow = pure(function MonitorRow({ node, connected, inView, entry, edit, snapEdit, on }: RowProps) {
  const key = liveKey(node.connection_id, node.node_id);
  // The arrival time stands for the value and its status: they change together.
  const shown = useRef<{ arrived: number | undefined }>({ arrived: undefined });
  const arrived = useApp((s) => (inView ? s.changeTimes.get(key) : shown.current.arrived));
  shown.current = { arrived };
  // The age text is written by the age ticks alone: at each arrival and then every second while the
  // row is in view, so it grows while no value comes; a row scrolled away keeps what it shows.
  const ageCell = useRef<HTMLTableCellElement>(null);
  useLayoutEffect(() => {
    const el = ageCell.current;
    if (!el) return;
    if (inView) showAge(el, arrived);
    else forgetAge(el);
  }, [inView, arrived]);
  useLayoutEffect(() => () => {
    if (ageCell.current) forgetAge(ageCell.current);
  }, []);
  // Each new arrival, and each new value element, starts the flash again. The value's element stays
  // for the next value (a new element per value cost the page a style pass of its own).
  const valueEl = useRef<HTMLSpanElement>(null);
  const flashed = useRef<{ arrived: number | undefined; el: HTMLSpanElement | null }>({ arrived: undefined, el: null });
  useLayoutEffect(() => {
    const el = valueEl.current;
    if (!el || (flashed.current.arrived === arrived && flashed.current.el === el)) return;
    flashed.current = { arrived, el };
    flashValue(el);
  });
  const { monitoredValues, liveStatuses } = app.store.getState();
  const hasValue = monitoredValues.has(key);
  const value = monitoredValues.get(key);
  const text = hasValue ? valueShort(value) : "";
  const status = liveStatuses.get(key);
  const look = statusLook(status);
  const live = node.monitored && connected;
  const writable = isWritable(node.data_type);
  const arrayAtHand = hasValue && isArray(value);
  const editable = writable && connected && !arrayAtHand;
  const hint = !writable
    ? notWritableHint(node.data_type)
    : arrayAtHand
      ? "array values cannot be written"
      : connected
        ? "click to edit"
        : "connection is not active";
  const stateTitle = connected
    ? node.monitored
      ? "stop monitoring"
      : "start monitoring"
    : node.monitored
      ? "will resume when the connection is active"
      : "connection is not active";

  const keys = (enter: () => void) => (e: KeyboardEvent) => {
    if (e.key === "Enter") enter();
    else if (e.key === "Escape") on.cancel();
  };

  let valueCell;
  if (edit) {
    valueCell = (
      <div class="value-edit">
        <input
          class="input"
          value={edit.draft}
          ref={autoFocus}
          spellcheck={false}
          aria-label={`new value of ${node.display_name || node.browse_name}`}
          onInput={(e) => on.draft(e.currentTarget.value)}
          onKeyDown={keys(() => on.enter(node))}
        />
        {edit.busy && (
          <span class="value-edit-status">
            <Spinner />
          </span>
        )}
        {edit.error !== null && <span class="red error-line value-edit-error">{"✗ " + edit.error}</span>}
      </div>
    );
  } else {
    valueCell = (
      <div class={editable ? "value-display editable" : "value-display"} title={hint} onClick={editable ? () => on.startEdit(node) : undefined}>
        {!live ? (
          <span class="muted">—</span>
        ) : hasValue ? (
          <span ref={valueEl} class={look ? `cell-value flash ${look}` : "cell-value flash"} title={valueHint(text, look ? status : undefined)}>
            {text}
          </span>
        ) : (
          <Spinner />
        )}
      </div>
    );
  }

  let snapCell;
  if (!entry) snapCell = <span class="muted">—</span>;
  else if (snapEdit) {
    snapCell = (
      <div class="value-edit">
        <input
          class="input"
          value={snapEdit.draft}
          ref={autoFocus}
          spellcheck={false}
          aria-label={`snapshot value of ${entry.display_name}`}
          onInput={(e) => on.snapDraft(e.currentTarget.value)}
          onKeyDown={keys(on.snapEnter)}
        />
        {snapEdit.error !== null && <span class="red error-line value-edit-error">{"✗ " + snapEdit.error}</span>}
      </div>
    );
  } else {
    const snapWritable = isWritable(entry.data_type);
    const diff = entry.text !== "" && hasValue && differs(entry.data_type, entry.text, value ?? null);
    snapCell = (
      <div
        class={snapWritable ? "value-display editable" : "value-display"}
        title={snapWritable ? "click to edit snapshot value" : notWritableHint(entry.data_type)}
        onClick={snapWritable ? () => on.startSnapEdit(entry) : undefined}
      >
        {entry.text === "" ? (
          <span class="muted">—</span>
        ) : (
          <span class={diff ? "cell-value diff" : "cell-value"} title={entry.text}>
            {entry.text}
          </span>
        )}
      </div>
    );
  }

  return (
    <tr>
      <td>
        <button
          type="button"
          class={live ? "icon-btn on" : "icon-btn"}
          disabled={!connected}
          title={stateTitle}
          aria-label={node.monitored ? "stop monitoring" : "start monitoring"}
          onClick={() => on.toggle(node)}
        >
          {live ? "◉" : "○"}
        </button>
      </td>
      <td class="var-name" title={node.display_name || node.browse_name}>
        {node.display_name || node.browse_name}
      </td>
      <td class="cell-id" title={node.node_id}>
        {node.node_id}
      </td>
      <td class="muted">{node.data_type}</td>
      <td>{valueCell}</td>
      <td>{snapCell}</td>
      <td class="muted mono" ref={ageCell} />
      <td class="cell-end">
        <button type="button" class="icon-btn danger" title="remove" aria-label="remove" onClick={() => on.remove(node)}>
          ×
        </button>
      </td>
    </tr>
  );
});

/** A value cell's hint: its whole text (the cell cuts a long one with an ellipsis), and on a line
 *  of its own the status of a value that is not Good. */
export function valueHint(text: string, status: string | undefined): string {
  return status === undefined ? text : `${text}\n${status}`;
}

/** Focuses an edit's input once, when it appears. */
export function autoFocus(el: HTMLInputElement | null) {
  if (el && !el.dataset.focused) {
    el.dataset.focused = "1";
    el.focus();
  }
}
