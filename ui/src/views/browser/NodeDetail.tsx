// The right pane of the Browser view: the selected node's attributes and (live) value, or the fields
// of one element of an array of structures, and the step that adds the node to a monitor group.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { DialogGrip } from "../../components/DialogGrip";
import { useDialogKeys } from "../../components/dialogKeys";
import { FixedBody } from "../../components/FixedBody";
import { Spinner } from "../../components/Spinner";
import { breakAfterCommas, isNumberText, ValueText } from "../../components/ValueText";
import { CheckIcon, CopyIcon, ViewDataIcon } from "../../components/icons";
import { valueLong, valueShort } from "../../format";
import { copyText } from "../../shellWindow";
import { app, useApp } from "../../state";
import { liveKey, normaliseNodeId } from "../../store/app";
import type { DecodedValue, NodeDetails } from "../../types";
import { parseElementId } from "./tree";

interface NodeDetailProps {
  connId: string;
  nodeId: string | null;
  refresh: number;
}

export function NodeDetail({ connId, nodeId, refresh }: NodeDetailProps) {
  const [details, setDetails] = useState<NodeDetails | null>(null);
  const [decoded, setDecoded] = useState<{ parent: string; value: DecodedValue } | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [fullOpen, setFullOpen] = useState(false);
  const request = useRef(0);
  const element = nodeId === null ? null : parseElementId(nodeId);

  useEffect(() => {
    const id = ++request.current;
    const current = () => id === request.current;
    setError(null);
    if (nodeId === null) {
      setLoading(false);
      return;
    }
    setLoading(true);
    const el = parseElementId(nodeId);
    const done = (apply: () => void) => {
      if (!current()) return;
      apply();
      setLoading(false);
    };
    if (el) {
      app.actions.decodeNodeValue(connId, el.parent).then(
        (value) => done(() => setDecoded({ parent: el.parent, value })),
        (e) => done(() => setError(String(e))),
      );
    } else {
      app.actions.readNode(connId, nodeId).then(
        (answer) => done(() => setDetails(answer)),
        (e) =>
          done(() => {
            setDetails(null);
            setError(String(e));
          }),
      );
    }
  }, [connId, nodeId, refresh]);
  useEffect(() => () => void request.current++, []);

  useEffect(() => {
    setPickerOpen(false);
    setFullOpen(false);
  }, [nodeId]);

  if (nodeId === null) {
    return (
      <FixedBody class="pane-body detail">
        <div class="empty-state">
          <div class="glyph">
            <ViewDataIcon size={42} />
          </div>
          <div class="title">select a node</div>
          <div>click a node in the tree to inspect it</div>
        </div>
      </FixedBody>
    );
  }
  const cls = loading ? "pane-body detail loading" : "pane-body detail";
  if (error !== null) {
    return (
      <FixedBody class={cls}>
        <div class="red error-line">{"✗ " + error}</div>
      </FixedBody>
    );
  }
  if (element) {
    const at = decoded?.parent === element.parent ? decoded.value : null;
    if (!at) {
      return (
        <FixedBody class="pane-body detail">
          <Spinner label="decoding element" />
        </FixedBody>
      );
    }
    return (
      <FixedBody class={cls}>
        <ElementDetail parent={element.parent} index={element.index} decoded={at} />
      </FixedBody>
    );
  }
  if (!details) {
    return (
      <FixedBody class="pane-body detail">
        <Spinner label="reading node" />
      </FixedBody>
    );
  }
  return (
    <FixedBody class={cls}>
      <NodeView
        connId={connId}
        details={details}
        loading={loading}
        pickerOpen={pickerOpen}
        setPickerOpen={setPickerOpen}
        fullOpen={fullOpen}
        setFullOpen={setFullOpen}
        copyKey={nodeId}
      />
    </FixedBody>
  );
}

function ElementDetail({ parent, index, decoded }: { parent: string; index: number; decoded: DecodedValue }) {
  const element = decoded.elements.find((e) => e.index === index);
  if (!element) return <div class="red">{`element [${index}] not found`}</div>;
  return (
    <>
      <div class="row">
        <h2>{`[${index}]`}</h2>
        <span class="badge cyan">{decoded.element_type}</span>
        <span class="badge">{`${decoded.elements.length} elements`}</span>
      </div>
      <div class="detail-grid">
        <Cell name="parent" value={parent} breakAnywhere />
        <Cell name="element type" value={decoded.element_type} />
      </div>
      <div class="decoded-struct">
        <div class="panel-title">{`fields · ${element.fields.length}`}</div>
        <div class="decoded-fields">
          {element.fields.map((f, i) => (
            <div class="decoded-field" key={i}>
              <span class="decoded-field-name">{f.name}</span>
              <span class="decoded-field-type">{f.data_type}</span>
              <ValueText class="decoded-field-val" text={valueShort(f.value)} />
            </div>
          ))}
        </div>
      </div>
    </>
  );
}

function Cell({ name, value, breakAnywhere }: { name: string; value: string; breakAnywhere?: boolean }) {
  return (
    <div class="detail-cell">
      <div class="detail-key">{name}</div>
      <div class={breakAnywhere ? "detail-val break" : "detail-val"}>{value}</div>
    </div>
  );
}

interface NodeViewProps {
  connId: string;
  details: NodeDetails;
  loading: boolean;
  pickerOpen: boolean;
  setPickerOpen: (open: boolean) => void;
  fullOpen: boolean;
  setFullOpen: (open: boolean) => void;
  copyKey: string;
}

function NodeView(props: NodeViewProps) {
  const { connId, details, loading } = props;
  const key = liveKey(connId, details.node_id);
  const hasLive = useApp((s) => s.monitoredValues.has(key));
  const liveValue = useApp((s) => s.monitoredValues.get(key));
  const arrived = useApp((s) => s.changeTimes.get(key));
  const inMonitors = useApp((s) =>
    s.savedNodes.some((n) => n.connection_id === connId && normaliseNodeId(n.node_id) === normaliseNodeId(details.node_id)),
  );
  const groups = useApp((s) => s.monitors.filter((m) => m.connection_id === connId).length);
  const [saving, setSaving] = useState<string | null>(null);
  const name = details.display_name || details.browse_name;
  const value = hasLive ? liveValue : details.value;
  const text = valueShort(value);

  const save = async (monitorId?: string) => {
    setSaving(monitorId ?? "");
    const { node_id, browse_name, display_name, data_type } = details;
    await app.actions.saveNode({ node_id, browse_name, display_name, data_type }, monitorId);
    setSaving(null);
  };
  const add = () => (groups > 1 ? props.setPickerOpen(true) : void save());

  return (
    <>
      <div class="row">
        {loading && <Spinner />}
        <h2>{name}</h2>
        <span class="badge cyan">{details.node_class}</span>
        <span class="badge">{details.data_type}</span>
        <span class="spacer" />
        {inMonitors ? (
          <span class="badge green">◉ in monitors</span>
        ) : (
          <button type="button" class="btn btn-sm btn-primary" disabled={saving !== null} onClick={add}>
            {saving !== null ? <Spinner label="saving" /> : "+ add to monitors"}
          </button>
        )}
      </div>
      <ValueBlock text={text} arrived={arrived} status={details.value_status} onMore={() => props.setFullOpen(true)} />
      <div class="detail-grid">
        <div class="detail-cell">
          <div class="detail-key">node id</div>
          <div class="detail-val-row">
            <span class="detail-val break">{details.node_id}</span>
            <CopyButton text={details.node_id} resetKey={props.copyKey} />
          </div>
        </div>
        <Cell name="browse name" value={details.browse_name} />
        <Cell name="display name" value={details.display_name} />
        <Cell name="data type" value={details.data_type} />
      </div>
      {details.attributes.length > 0 && (
        <div class="attributes">
          <div class="panel-title">{`attributes · ${details.attributes.length}`}</div>
          <div class="attr-list">
            {details.attributes.map((a, i) => (
              <div class="attr-row" key={i}>
                <span class="attr-name">{a.name}</span>
                <ValueText class="attr-val" text={valueShort(a.value)} />
              </div>
            ))}
          </div>
        </div>
      )}
      {props.fullOpen && <FullValueDialog title={`value · ${name}`} value={value} onClose={() => props.setFullOpen(false)} />}
      {props.pickerOpen && (
        <GroupPicker connId={connId} saving={saving} onPick={async (id) => (await save(id), props.setPickerOpen(false))} onCancel={() => props.setPickerOpen(false)} />
      )}
    </>
  );
}

function ValueBlock({ text, arrived, status, onMore }: { text: string; arrived: number | undefined; status: string; onMore: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const [overflow, setOverflow] = useState(false);
  const number = isNumberText(text);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    // A number stays on one line: it overflows sideways.
    const measure = () => setOverflow(el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [text, arrived]);
  return (
    <div class="value-block">
      <span class="prompt muted">$</span>
      <div
        ref={box}
        key={arrived ?? "read"}
        class={(arrived !== undefined ? "value-text flash" : "value-text") + (number ? " num" : "")}
        title={number ? text : undefined}
      >
        {number ? text : breakAfterCommas(text)}
      </div>
      {overflow && (
        <button type="button" class="value-more" title="show full value" aria-label="show full value" onClick={onMore}>
          …
        </button>
      )}
      {status !== "" && status !== "Good" && <span class="badge red">{status}</span>}
    </div>
  );
}

function CopyButton({ text, resetKey }: { text: string; resetKey: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef(0);
  useEffect(() => {
    setCopied(false);
    return () => clearTimeout(timer.current);
  }, [resetKey]);
  const copy = async () => {
    if (!(await copyText(text))) return;
    clearTimeout(timer.current);
    setCopied(true);
    timer.current = window.setTimeout(() => setCopied(false), 1200);
  };
  return (
    <button type="button" class={copied ? "icon-btn copied" : "icon-btn"} title={copied ? "copied" : "copy node id"} aria-label="copy node id" onClick={copy}>
      {copied ? <CheckIcon /> : <CopyIcon />}
    </button>
  );
}

function FullValueDialog({ title, value, onClose }: { title: string; value: unknown; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useDialogKeys(box);
  return (
    <div class="modal-overlay">
      <div class="modal full-value-modal" role="dialog" aria-modal="true" aria-label={title} ref={box}>
        <div class="modal-head">
          <span class="modal-title">{title}</span>
          <button type="button" class="modal-close" aria-label="close" onClick={onClose} data-dialog-close>
            ×
          </button>
        </div>
        {/* Reached by Tab, so that the keys scroll a long value. */}
        <div class="modal-body" tabIndex={0} aria-label="whole value">
          <pre class="full-value">{valueLong(value)}</pre>
        </div>
        <DialogGrip dialog=".modal" minWidth={360} minHeight={200} />
      </div>
    </div>
  );
}

function GroupPicker(props: { connId: string; saving: string | null; onPick: (id: string) => void; onCancel: () => void }) {
  const groups = useApp((s) => s.monitors);
  const active = useApp((s) => s.activeMonitorId);
  const busy = props.saving !== null;
  const box = useRef<HTMLDivElement>(null);
  useDialogKeys(box);
  return (
    <div class="modal-overlay">
      <div class="modal picker-modal" role="dialog" aria-modal="true" aria-label="add to monitor" ref={box}>
        <div class="modal-head">
          <span class="modal-title">add to monitor</span>
        </div>
        <div class="modal-body">
          <div class="result-list">
            {groups
              .filter((m) => m.connection_id === props.connId)
              .map((m) => (
                <button
                  type="button"
                  key={m.id}
                  class={m.id === active ? "result-item selected" : "result-item"}
                  disabled={busy}
                  onClick={() => props.onPick(m.id)}
                >
                  <span class="r-name">{m.name}</span>
                  <span class="spacer" />
                  {props.saving === m.id && <Spinner />}
                  {m.id === active && <span class="r-sub">current</span>}
                </button>
              ))}
          </div>
        </div>
        <div class="modal-foot">
          <button type="button" class="icon-btn danger" title="cancel" aria-label="cancel" disabled={busy} onClick={props.onCancel} data-dialog-close>
            ×
          </button>
        </div>
      </div>
    </div>
  );
}
