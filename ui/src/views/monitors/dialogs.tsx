// The Monitors view's dialogs: create and delete a group, replace a snapshot, upload its values.
import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";
import { useDialogKeys } from "../../components/dialogKeys";
import { Spinner } from "../../components/Spinner";
import { CrossedBoxIcon, TickedBoxIcon } from "../../components/icons";
import { NO_VALUE_CAPTURED, type Snapshot, type UploadLine } from "./snapshot";
import { dateTimeText, isWritable, notWritableHint } from "./values";

function Dialog(props: { title: ComponentChildren; class?: string; children: ComponentChildren; foot: ComponentChildren; label: string }) {
  const box = useRef<HTMLDivElement>(null);
  useDialogKeys(box);
  return (
    <div class="modal-overlay">
      <div class={props.class ? `modal ${props.class}` : "modal"} role="dialog" aria-modal="true" aria-label={props.label} ref={box}>
        <div class="modal-head">{props.title}</div>
        {props.children}
        <div class="modal-foot">{props.foot}</div>
      </div>
    </div>
  );
}

const Busy = ({ busy, children }: { busy: boolean; children: ComponentChildren }) => (busy ? <Spinner /> : <>{children}</>);

export interface CreateState {
  name: string;
  busy: boolean;
  error: string | null;
}

export function CreateDialog(props: { state: CreateState; onName: (name: string) => void; onCreate: () => void; onCancel: () => void }) {
  const { name, busy, error } = props.state;
  const empty = name.trim() === "";
  return (
    <Dialog
      label="new monitor group"
      class="modal-create"
      title={<span class="modal-title">new monitor group</span>}
      foot={
        <>
          <button type="button" class="icon-btn danger" title="cancel" aria-label="cancel" disabled={busy} onClick={props.onCancel} data-dialog-close>
            ×
          </button>
          <button type="button" class="icon-btn primary" title="create" aria-label="create" disabled={empty || busy} onClick={props.onCreate} data-dialog-main>
            <Busy busy={busy}>✓</Busy>
          </button>
        </>
      }
    >
      <div class="modal-body">
        <div class="field">
          <label for="monitor-group-name">name</label>
          <input
            id="monitor-group-name"
            class="input"
            placeholder="e.g. line-1"
            value={name}
            onInput={(e) => props.onName(e.currentTarget.value)}
          />
        </div>
        {error !== null && <div class="red error-line">{"✗ " + error}</div>}
      </div>
    </Dialog>
  );
}

/** A question with a cancel "×" and a confirming "✓"; both are disabled while the answer runs. */
function Confirm(props: { title: string; confirm: { title: string; class: string }; busy: boolean; onConfirm: () => void; onCancel: () => void; children: ComponentChildren }) {
  return (
    <Dialog
      label={props.title}
      class="modal-confirm"
      title={<span class="modal-title">{props.title}</span>}
      foot={
        <>
          <button type="button" class="icon-btn danger" title="cancel" aria-label="cancel" disabled={props.busy} onClick={props.onCancel} data-dialog-close>
            ×
          </button>
          <button type="button" class={props.confirm.class} title={props.confirm.title} aria-label={props.confirm.title} disabled={props.busy} onClick={props.onConfirm} data-dialog-main>
            <Busy busy={props.busy}>✓</Busy>
          </button>
        </>
      }
    >
      <div class="modal-body">
        <p class="confirm-text">{props.children}</p>
      </div>
    </Dialog>
  );
}

export function DeleteDialog(props: { name: string; rows: number; busy: boolean; onDelete: () => void; onCancel: () => void }) {
  return (
    <Confirm title="delete monitor group" confirm={{ title: "delete", class: "icon-btn danger" }} busy={props.busy} onConfirm={props.onDelete} onCancel={props.onCancel}>
      {"Delete "}
      <span class="bright">{`“${props.name}”`}</span>
      {` and its ${props.rows} saved node${props.rows === 1 ? "" : "s"}?`}
    </Confirm>
  );
}

export function ReplaceDialog(props: { capturedAt: string; busy: boolean; onReplace: () => void; onCancel: () => void }) {
  return (
    <Confirm title="replace snapshot?" confirm={{ title: "replace", class: "icon-btn primary" }} busy={props.busy} onConfirm={props.onReplace} onCancel={props.onCancel}>
      {"Replace the snapshot from "}
      <span class="mono">{dateTimeText(new Date(props.capturedAt))}</span>?
    </Confirm>
  );
}


export interface UploadState {
  lines: Map<string, UploadLine>;
  writing: boolean;
}

/** The status text of an entry and its colour: the write result, the parse error, "no value
 *  captured" for a value captured as null that is not typed yet, or "read failed". */
function uploadStatus(ok: boolean, line: UploadLine | undefined): [string, string] {
  if (line?.result !== undefined) return [line.result, line.result === "Good" ? "green" : "red"];
  if (line?.parseError !== undefined) return [line.parseError, "red"];
  if (line?.unset) return [NO_VALUE_CAPTURED, "muted"];
  return ok ? ["", "muted"] : ["read failed", "muted"];
}

export function UploadDialog(props: {
  snapshot: Snapshot;
  state: UploadState;
  connected: boolean;
  onTick: (nodeId: string, tick: boolean) => void;
  onText: (nodeId: string, text: string) => void;
  onAll: (tick: boolean) => void;
  onWrite: () => void;
  onClose: () => void;
}) {
  const { snapshot, state, connected } = props;
  const { writing, lines } = state;
  const ticked = snapshot.entries.filter((e) => lines.get(e.node_id)?.tick).length;
  return (
    <Dialog
      label="upload snapshot values"
      class="modal-wide"
      title={
        <span class="modal-title-line">
          <span class="modal-title">upload snapshot values</span>
          <span class="muted mono">{`captured ${dateTimeText(new Date(snapshot.captured_at))} · ${ticked} of ${snapshot.entries.length} selected`}</span>
        </span>
      }
      foot={
        <>
          <button type="button" class="icon-btn danger" title="close" aria-label="close" disabled={writing} onClick={props.onClose} data-dialog-close>
            ×
          </button>
          <button
            type="button"
            class="icon-btn primary"
            title={connected ? "write the selected values" : "connection is not active"}
            aria-label="write selected values"
            disabled={writing || ticked === 0 || !connected}
            onClick={props.onWrite}
            data-dialog-main
          >
            <Busy busy={writing}>✓</Busy>
          </button>
        </>
      }
    >
      <div class="modal-body snap-body">
        <div class="snap-toolbar">
          <button type="button" class="icon-btn" title="select all" aria-label="select all" disabled={writing} onClick={() => props.onAll(true)}>
            <TickedBoxIcon />
          </button>
          <button type="button" class="icon-btn" title="select none" aria-label="select none" disabled={writing} onClick={() => props.onAll(false)}>
            <CrossedBoxIcon />
          </button>
        </div>
        <table class="table snap-table">
          <thead>
            <tr>
              <th style={{ width: "36px" }} />
              <th>variable</th>
              <th>type</th>
              <th>value</th>
              <th class="cell-end" style={{ width: "170px" }}>
                status
              </th>
            </tr>
          </thead>
          <tbody>
            {snapshot.entries.map((entry, i) => {
              const line = lines.get(entry.node_id);
              const writable = isWritable(entry.data_type);
              const hint = !writable
                ? notWritableHint(entry.data_type)
                : line?.unset
                  ? "captured without a value: tick it and type one to write it"
                  : undefined;
              const [status, colour] = uploadStatus(entry.ok, line);
              return (
                <tr key={i}>
                  <td>
                    <input
                      type="checkbox"
                      class="snap-check"
                      checked={line?.tick ?? false}
                      disabled={writing || !writable}
                      title={hint}
                      aria-label={`write ${entry.display_name}`}
                      onChange={(e) => props.onTick(entry.node_id, e.currentTarget.checked)}
                    />
                  </td>
                  <td class="var-name">{entry.display_name}</td>
                  <td class="muted">{entry.data_type}</td>
                  <td>
                    {writable ? (
                      <input
                        class="input snap-input"
                        value={line?.text ?? ""}
                        disabled={writing || !line?.tick}
                        spellcheck={false}
                        aria-label={`value of ${entry.display_name}`}
                        onInput={(e) => props.onText(entry.node_id, e.currentTarget.value)}
                      />
                    ) : (
                      <span class="muted" title={hint}>
                        not writable
                      </span>
                    )}
                  </td>
                  <td class={`mono cell-end ${colour}`}>{status}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </Dialog>
  );
}
