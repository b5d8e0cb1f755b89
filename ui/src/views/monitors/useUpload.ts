// The upload dialog's state: per snapshot entry its text and tick, its parse error and its write
// result, and the write of the ticked entries (the dialog closes a second after a clean write).
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../format";
import { app } from "../../state";
import type { UploadState } from "./dialogs";
import { selectAllLines, uploadLines, uploadWrites, type Snapshot, type UploadLine } from "./snapshot";

/** `onOpen` runs when the dialog opens (the view ends its snapshot edit there). */
export function useUpload(connId: string | null, snapshot: Snapshot | null, onOpen: () => void) {
  const [state, setState] = useState<UploadState | null>(null);
  const closeTimer = useRef(0);
  useEffect(() => () => clearTimeout(closeTimer.current), []);

  const open = () => {
    if (!snapshot) return;
    onOpen();
    setState({ lines: uploadLines(snapshot.entries), writing: false });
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

  const selectAll = (tick: boolean) => setState((u) => (u && snapshot ? { ...u, lines: selectAllLines(snapshot.entries, u.lines, tick) } : u));

  const write = async () => {
    if (connId === null || !snapshot || !state || state.writing) return;
    const { writes, lines, parseErrors } = uploadWrites(snapshot.entries, state.lines);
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
