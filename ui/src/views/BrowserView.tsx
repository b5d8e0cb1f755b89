// The Browser view: the address space of the active connection as a lazy tree beside the node
// detail, with a movable divider, and a memory per connection of where the user was.
import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import { ChoiceList } from "../components/ChoiceList";
import { FixedBody } from "../components/FixedBody";
import { CrossIcon, RefreshIcon, ViewDataIcon } from "../components/icons";
import { app, useApp } from "../state";
import { KEYS, webStorage } from "../storage";
import { NodeDetail } from "./browser/NodeDetail";
import { NodeTree } from "./browser/NodeTree";
import { DEFAULT_SPLIT, ROOTS, clampSplit, readSplit, type TreePath } from "./browser/tree";

const ROOT_OPTIONS = ROOTS.map((r) => ({ value: r.id, label: r.name }));

function Header({ name, children }: { name?: string; children?: preact.ComponentChildren }) {
  return (
    <div class="view-header">
      <h1 class="view-title">
        ~ browser
        {name !== undefined && (
          <span class="path" title={name}>
            {name}
          </span>
        )}
      </h1>
      {children && <div class="view-actions">{children}</div>}
    </div>
  );
}

function Empty({ title, line }: { title: string; line: string }) {
  return (
    <div class="view view-browser">
      <Header />
      <div class="empty-state">
        <div class="glyph">
          <ViewDataIcon size={42} />
        </div>
        <div class="title">{title}</div>
        <div>{line}</div>
      </div>
    </div>
  );
}

/** Where the view is for the connection it shows; handed over to the browse memory on a switch. */
interface Position {
  rootId: string;
  findText: string;
  /** The key of the connection (id and ":1" while connected) the view last drew, or empty. */
  key: string;
  connId: string | null;
  remount: number;
  initialExpanded: TreePath[];
  latestExpanded: TreePath[];
}

export function BrowserView() {
  const active = useApp((s) => app.activeConnection(s));
  const selectedNodeId = useApp((s) => s.selectedNodeId);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const pos = useRef<Position>({ rootId: ROOTS[0].id, findText: "", key: "", connId: null, remount: 0, initialExpanded: [], latestExpanded: [] }).current;
  const [treeRefresh, setTreeRefresh] = useState(0);
  const [detailRefresh, setDetailRefresh] = useState(0);
  const findNext = useRef<((text: string) => void) | null>(null);

  // The connection key, evaluated at every draw: a new key hands the old connection's position to
  // the browse memory and mounts a new tree for the new connection with its remembered position.
  const key = active?.connected ? `${active.id}:1` : "";
  if (key !== pos.key) {
    const left = pos.connId;
    pos.key = key;
    pos.connId = active?.connected ? active.id : null;
    if (left !== null) app.browseMemory.update(left, { rootId: pos.rootId, findText: pos.findText, expanded: pos.latestExpanded });
    if (active?.connected && active.id !== left) {
      const record = app.browseMemory.get(active.id);
      if (record) {
        pos.rootId = record.rootId;
        pos.findText = record.findText;
      }
      pos.initialExpanded = record?.expanded ?? [];
      pos.latestExpanded = pos.initialExpanded;
      pos.remount++;
    }
  }

  if (!active) return <Empty title="no active connection" line="select a connected server from the sidebar" />;
  if (!active.connected) return <Empty title="connection is not active" line="reconnect from the servers view" />;

  const rootName = ROOTS.find((r) => r.id === pos.rootId)?.name ?? pos.rootId;
  const setFind = (text: string) => {
    pos.findText = text;
    redraw(0);
  };

  return (
    <div class="view view-browser">
      <Header name={active.name}>
        <ChoiceList
          value={pos.rootId}
          options={ROOT_OPTIONS}
          width={150}
          title="address space root"
          onChange={(id) => {
            pos.rootId = id;
            redraw(0);
          }}
        />
      </Header>
      <Split>
        {{
          tree: (
            <>
              <div class="pane-head column">
                <div class="row">
                  <span class="panel-title">address space</span>
                  <span class="spacer" />
                  <button type="button" class="icon-btn" title="refresh tree" aria-label="refresh tree" onClick={() => setTreeRefresh((n) => n + 1)}>
                    <RefreshIcon />
                  </button>
                </div>
                <div class="find-row">
                  <input
                    class="tree-filter"
                    placeholder="find…"
                    aria-label="find nodes"
                    spellcheck={false}
                    value={pos.findText}
                    onInput={(e) => setFind(e.currentTarget.value)}
                    onKeyDown={(e) => {
                      const text = e.currentTarget.value.trim();
                      if (e.key === "Enter" && text !== "") findNext.current?.(text);
                    }}
                  />
                  {pos.findText !== "" && (
                    <button type="button" class="icon-btn find-clear" title="clear find" aria-label="clear find" onClick={() => setFind("")}>
                      <CrossIcon size={12} />
                    </button>
                  )}
                </div>
              </div>
              <FixedBody class="pane-body">
                <NodeTree
                  key={`${active.id}:${pos.remount}`}
                  connId={active.id}
                  rootId={pos.rootId}
                  rootName={rootName}
                  selectedNodeId={selectedNodeId}
                  onSelect={app.actions.selectNode}
                  refreshKey={treeRefresh}
                  findText={pos.findText}
                  initialExpanded={pos.initialExpanded}
                  onExpandedChange={(paths) => (pos.latestExpanded = paths)}
                  findRef={findNext}
                />
              </FixedBody>
            </>
          ),
          detail: (
            <>
              <div class="pane-head">
                <span class="panel-title">node detail</span>
                <span class="spacer" />
                <div class="pane-actions">
                  <button type="button" class="icon-btn" title="refresh" aria-label="refresh node detail" onClick={() => setDetailRefresh((n) => n + 1)}>
                    <RefreshIcon />
                  </button>
                  <button type="button" class="icon-btn" title="clear selection" aria-label="clear selection" onClick={() => app.actions.selectNode(null)}>
                    <CrossIcon />
                  </button>
                </div>
              </div>
              <NodeDetail connId={active.id} nodeId={selectedNodeId} refresh={detailRefresh} />
            </>
          ),
        }}
      </Split>
    </div>
  );
}

/** The two panes and the divider between them; the position is stored on every change. */
function Split({ children }: { children: { tree: preact.ComponentChildren; detail: preact.ComponentChildren } }) {
  const storage = webStorage();
  const [pct, setPct] = useState(() => readSplit(storage.get(KEYS.splitLeftPct)));
  const [dragging, setDragging] = useState(false);
  const split = useRef<HTMLDivElement>(null);

  useEffect(() => storage.set(KEYS.splitLeftPct, String(pct)), [pct]);

  useEffect(() => {
    if (!dragging) return;
    const move = (e: MouseEvent) => {
      const box = split.current?.getBoundingClientRect();
      if (!box || box.width <= 0) return;
      setPct(clampSplit(((e.clientX - box.left) / box.width) * 100));
    };
    const up = () => setDragging(false);
    document.body.classList.add("split-dragging");
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    return () => {
      document.body.classList.remove("split-dragging");
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
  }, [dragging]);

  return (
    <div class="browser-split" ref={split}>
      <div class="browser-pane tree-pane" style={{ width: `${pct}%` }}>
        {children.tree}
      </div>
      <div
        class={dragging ? "split-divider active" : "split-divider"}
        role="separator"
        aria-orientation="vertical"
        aria-label="resize panes"
        title="drag to resize · double-click to reset · ←/→ to nudge"
        tabIndex={0}
        onMouseDown={(e) => {
          if (e.button !== 0) return;
          e.preventDefault();
          setDragging(true);
        }}
        onDblClick={() => setPct(DEFAULT_SPLIT)}
        onKeyDown={(e) => {
          const step = e.shiftKey ? 5 : 1;
          if (e.key === "ArrowLeft") setPct((p) => clampSplit(p - step));
          else if (e.key === "ArrowRight") setPct((p) => clampSplit(p + step));
          else return;
          e.preventDefault();
        }}
      />
      <div class="browser-pane detail-pane">{children.detail}</div>
    </div>
  );
}
