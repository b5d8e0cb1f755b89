// The upload dialog's state: per snapshot entry its text and tick, its parse error and its write
// result, and the write of the ticked entries (the dialog closes a second after a clean write).
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../format";
import { app } from "../../state";
import type { WriteEntry } from "../../types";
import type { UploadLine, UploadState } from "./dialogs";
import type { Snapshot } from "./snapshot";
import { isWritable, notValidText, parseWrite } from "./values";

/** `onOpen` runs when the dialog opens (the view ends its snapshot edit there). */
export function useUpload(connId: string | null, snapshot: Snapshot | null, onOpen: () => void) {
  const [state, setState] = useState<UploadState | null>(null);
  const closeTimer = useRef(0);
  useEffect(() => () => clearTimeout(closeTimer.current), []);

  const open = () => {
    if (!snapshot) return;
    const lines = new Map<string, UploadLine>();
    for (const e of snapshot.entries) lines.set(e.node_id, { text: e.text, tick: e.ok && isWritable(e.data_type) });
    onOpen();
    setState({ lines, writing: false });
  };

  const close = () => {
    clearTimeout(closeTimer.current);
    setState(null);
  };

  const change = (nodeId: string, part: Partial<UploadLine>) =>
    setState((u) => {
      if (!u) return u;
      const lines = new Map(u.lines);
      lines.set(nodeId, { ...(lines.get(nodeId) ?? { text: "", tick: false }), ...part });
      return { ...u, lines };
    });

  const selectAll = (tick: boolean) =>
    setState((u) => {
      if (!u || !snapshot) return u;
      const lines = new Map(u.lines);
      for (const e of snapshot.entries) {
        const line = lines.get(e.node_id) ?? { text: e.text, tick: false };
        lines.set(e.node_id, { ...line, tick: tick && isWritable(e.data_type) });
      }
      return { ...u, lines };
    });

  const write = async () => {
    if (connId === null || !snapshot || !state || state.writing) return;
    const lines = new Map(state.lines);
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
    if (writes.length === 0) return setState({ ...state, lines });
    for (const [id, line] of lines) lines.set(id, { ...line, result: undefined });
    setState({ lines, writing: true });
    const results = new Map<string, string>();
    try {
      for (const r of await app.actions.writeValues(connId, writes)) results.set(r.node_id, r.status);
    } catch (e) {
      for (const w of writes) results.set(w.node_id, errorText(e));
    }
    setState((u) => {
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
      closeTimer.current = window.setTimeout(() => setState(null), 1000);
    }
  };

  return { state, open, close, change, selectAll, write };
}
