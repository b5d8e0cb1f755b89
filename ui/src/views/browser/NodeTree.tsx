// The lazily loaded tree of the Browser view: a row's children are browsed when it opens, and every
// loaded child is probed once so that a row without children loses its "+".
import { Component } from "preact";
import { useEffect, useLayoutEffect, useReducer, useRef } from "preact/hooks";
import { WINDOW_FROM, scrollParent, useRowWindow } from "../../components/windowing";
import { Spinner } from "../../components/Spinner";
import { app } from "../../state";
import type { BrowseItem } from "../../types";
import { OPENABLE_CLASSES, arrayElementItems, childKey, classIcon, findMatches, highlight, itemName, nextMatch, pathKey, type TreePath } from "./tree";

/** Everything the tree knows, kept outside Preact's state so thousands of probe answers cost one redraw. */
class TreeModel {
  /** Children by path key, in the order rows were first loaded. */
  children = new Map<string, { path: TreePath; items: BrowseItem[] }>();
  loaded = new Set<string>();
  loading = new Set<string>();
  errors = new Map<string, string>();
  expanded = new Map<string, TreePath>();
  selected: TreePath | null = null;
  hasChildren = new Map<string, boolean>();
  find = { text: "", matches: [] as TreePath[], position: 0, built: false };
  /** The cancellation mark of the current load: answers under an older one are dropped. */
  generation = 0;
  /** A number per path that changes whenever the row or anything under it changes. */
  stamps = new Map<string, number>();
  private counter = 0;

  touch(path: TreePath) {
    const n = ++this.counter;
    for (let i = 1; i <= path.length; i++) this.stamps.set(pathKey(path.slice(0, i)), n);
  }
}

export interface NodeTreeProps {
  connId: string;
  rootId: string;
  rootName: string;
  selectedNodeId: string | null;
  onSelect: (nodeId: string | null) => void;
  refreshKey: number;
  findText: string;
  initialExpanded: TreePath[];
  onExpandedChange: (paths: TreePath[]) => void;
  /** Filled with the tree's `findNext`, for its owner. */
  findRef?: { current: ((text: string) => void) | null };
}

interface Ctx {
  model: TreeModel;
  find: string;
  toggle: (path: TreePath, item: BrowseItem) => void;
  select: (path: TreePath, item: BrowseItem) => void;
}

export function NodeTree(props: NodeTreeProps) {
  const { connId, rootId, rootName, refreshKey } = props;
  const model = useRef(new TreeModel()).current;
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const latest = useRef(props);
  latest.current = props;
  const frame = useRef(0);

  // Probe answers arrive by the thousand: one redraw per frame for all of them.
  const schedule = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      redraw(0);
    });
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  const probes = useRef(new ProbeQueue()).current;
  useEffect(() => () => probes.clear(), []);

  const reportExpanded = () => latest.current.onExpandedChange([...model.expanded.values()]);

  /** Selects the first loaded row that holds the store's selected id, unless the selection already names it. */
  const followSelection = () => {
    const id = latest.current.selectedNodeId;
    const before = model.selected;
    if (id === null) model.selected = null;
    else if (before?.at(-1) !== id) {
      for (const { path, items } of model.children.values()) {
        if (items.some((i) => i.node_id === id)) {
          model.selected = [...path, id];
          break;
        }
      }
    }
    if (before !== model.selected) {
      if (before) model.touch(before);
      if (model.selected) model.touch(model.selected);
    }
  };

  const probe = async (gen: number, path: TreePath, item: BrowseItem) => {
    if (!OPENABLE_CLASSES.has(item.node_class)) return;
    let answer = false;
    if (item.node_class === "Variable") {
      const [browsed, decoded] = await Promise.allSettled([app.actions.browseNode(connId, item.node_id), app.actions.decodeNodeValue(connId, item.node_id)]);
      answer =
        (browsed.status === "fulfilled" && browsed.value.length > 0) ||
        (decoded.status === "fulfilled" && decoded.value.is_array && decoded.value.elements.length > 0);
    } else {
      answer = await app.actions.browseNode(connId, item.node_id).then((items) => items.length > 0, () => false);
    }
    if (gen !== model.generation) return;
    model.hasChildren.set(pathKey(path), answer);
    model.touch(path);
    schedule();
  };

  const store = (gen: number, path: TreePath, items: BrowseItem[]) => {
    const key = pathKey(path);
    model.children.set(key, { path, items });
    model.loaded.add(key);
    for (const item of items) probes.add(() => probe(gen, [...path, item.node_id], item));
  };

  const loadChildren = async (path: TreePath, isRoot = false) => {
    const key = pathKey(path);
    if (model.loaded.has(key) || model.loading.has(key)) return;
    const gen = model.generation;
    const nodeId = path[path.length - 1];
    model.loading.add(key);
    model.errors.delete(key);
    model.touch(path);
    try {
      const items = await app.actions.browseNode(connId, nodeId);
      if (gen !== model.generation) return;
      performance.mark("vellora:children-answer"); // for the tree benchmark
      let children = items;
      if (!isRoot && items.length === 0) {
        // The value of a row without references may be an array of structures: its elements are rows.
        // (With references the decode could not change the children, so it is not asked for.)
        const decoded = await app.actions.decodeNodeValue(connId, nodeId).catch(() => null);
        if (gen !== model.generation) return;
        if (decoded) children = arrayElementItems(nodeId, decoded);
      }
      store(gen, path, children);
      followSelection();
    } catch (e) {
      if (gen !== model.generation) return;
      model.errors.set(key, String(e));
    }
    model.loading.delete(key);
    model.touch(path);
    // Loaded rows are drawn at once; only probe answers wait for the next frame.
    redraw(0);
  };

  // A load at mounting and whenever the root or the refresh key changes.
  useLayoutEffect(() => {
    model.generation++;
    probes.clear();
    const wanted = latest.current.initialExpanded.filter((p) => p[0] === rootId);
    const expanded = wanted.length > 0 ? wanted : [[rootId]];
    model.expanded = new Map(expanded.map((p) => [pathKey(p), p]));
    model.children.clear();
    model.loaded.clear();
    model.loading.clear();
    model.errors.clear();
    model.hasChildren.clear();
    model.selected = null;
    model.find = { text: "", matches: [], position: 0, built: false };
    model.touch([rootId]);
    void loadChildren([rootId], true);
    for (const p of expanded) if (p.length > 1) void loadChildren(p);
    reportExpanded();
    redraw(0);
  }, [rootId, refreshKey]);
  useEffect(() => () => void model.generation++, []);

  useEffect(() => {
    followSelection();
    redraw(0);
  }, [props.selectedNodeId]);

  const ctx: Ctx = {
    model,
    find: props.findText.toLowerCase(),
    toggle(path, item) {
      const key = pathKey(path);
      if (!canOpen(model, key, item)) return;
      if (model.expanded.has(key)) model.expanded.delete(key);
      else {
        model.expanded.set(key, path);
        void loadChildren(path);
      }
      model.touch(path);
      reportExpanded();
      redraw(0);
    },
    select(path, item) {
      if (model.selected) model.touch(model.selected);
      model.selected = path;
      model.touch(path);
      latest.current.onSelect(item.node_id);
      redraw(0);
    },
  };

  if (props.findRef) {
    props.findRef.current = (text: string) => {
      const lower = text.toLowerCase();
      const f = model.find;
      if (!f.built || lower !== f.text) model.find = { text: lower, matches: findMatches(model.children, lower), position: 0, built: true };
      const { matches } = model.find;
      if (matches.length === 0) return;
      model.find.position = nextMatch(model.find.position, matches.length);
      const match = matches[model.find.position];
      for (let i = 1; i < match.length; i++) {
        const ancestor = match.slice(0, i);
        model.expanded.set(pathKey(ancestor), ancestor);
        model.touch(ancestor);
      }
      ctx.select(match, { node_id: match[match.length - 1] } as BrowseItem);
      reportExpanded();
      requestAnimationFrame(() => revealRow(model, match));
    };
  }

  const root: BrowseItem = {
    node_id: rootId,
    browse_name: rootName,
    display_name: rootName,
    node_class: "Object",
    type_definition: "",
    reference_type: "",
    is_forward: true,
  };
  const rootPath = [rootId];
  return (
    <div class="tree" role="tree">
      <TreeNode ctx={ctx} path={rootPath} item={root} stamp={model.stamps.get(pathKey(rootPath)) ?? 0} find={ctx.find} />
    </div>
  );
}

/** Probes wait in line, a few at a time: a folder of thousands must not flood the bridge, whose
 *  answers share the page's one thread with drawing. */
class ProbeQueue {
  private waiting: (() => Promise<void>)[] = [];
  private head = 0;
  private running = 0;
  constructor(private readonly limit = 24) {}

  add(job: () => Promise<void>) {
    this.waiting.push(job);
    this.pump();
  }

  clear() {
    this.waiting = [];
    this.head = 0;
  }

  private pump() {
    while (this.running < this.limit && this.head < this.waiting.length) {
      const job = this.waiting[this.head++];
      this.running++;
      void job().finally(() => {
        this.running--;
        this.pump();
      });
    }
    if (this.head === this.waiting.length) this.clear();
  }
}

const canOpen = (model: TreeModel, key: string, item: BrowseItem) =>
  OPENABLE_CLASSES.has(item.node_class) && model.hasChildren.get(key) !== false;

interface TreeNodeProps {
  ctx: Ctx;
  path: TreePath;
  item: BrowseItem;
  /** Changes whenever this row or anything under it changes; nothing else redraws the row. */
  stamp: number;
  find: string;
}

class TreeNode extends Component<TreeNodeProps> {
  shouldComponentUpdate(next: TreeNodeProps) {
    return next.stamp !== this.props.stamp || next.find !== this.props.find || next.item !== this.props.item;
  }

  render({ ctx, path, item, find }: TreeNodeProps) {
    const { model } = ctx;
    const key = pathKey(path);
    const open = model.expanded.has(key);
    const loading = model.loading.has(key);
    const twist = loading ? "·" : open ? "−" : canOpen(model, key, item) ? "+" : "";
    const icon = classIcon(item.node_class);
    const name = itemName(item);
    const hit = highlight(name, find);
    const selected = model.selected !== null && pathKey(model.selected) === key;
    const error = model.errors.get(key);
    const children = model.children.get(key)?.items;
    return (
      <div class="tree-node" role="treeitem" aria-expanded={open}>
        <div
          class={selected ? "tree-row selected" : "tree-row"}
          title={item.node_id}
          data-path={key}
          onClick={() => ctx.select(path, item)}
        >
          <span
            class="tree-twist"
            onClick={(e) => {
              e.stopPropagation();
              ctx.toggle(path, item);
            }}
          >
            {twist}
          </span>
          <span class={icon.cls} aria-hidden="true">
            {icon.glyph}
          </span>
          <span class="tree-name">
            {hit ? (
              <>
                {hit[0]}
                <span class="tree-hl">{hit[1]}</span>
                {hit[2]}
              </>
            ) : (
              name
            )}
          </span>
        </div>
        {open && (
          <div class="tree-children" role="group">
            {error !== undefined && <div class="muted error-line">{"✗ " + error}</div>}
            {loading && (
              <div class="muted">
                <Spinner label="loading" />
              </div>
            )}
            {children?.length === 0 && error === undefined && !loading && <div class="muted">∅ no children</div>}
            {children && children.length > 0 && <ChildList ctx={ctx} path={path} parentKey={key} items={children} find={find} />}
          </div>
        )}
      </div>
    );
  }
}

/** The rows under an open row. A long list whose rows are all closed draws only the rows in view. */
function ChildList({ ctx, path, parentKey, items, find }: { ctx: Ctx; path: TreePath; parentKey: string; items: BrowseItem[]; find: string }) {
  const list = useRef<HTMLDivElement>(null);
  const { model } = ctx;
  const keys = items.map((item) => childKey(parentKey, item.node_id));
  const windowed = items.length >= WINDOW_FROM && !keys.some((k) => model.expanded.has(k));
  const { first, last, rowHeight } = useRowWindow(list, items.length, windowed, 27);
  const rows = [];
  for (let i = first; i < last; i++) {
    const child = items[i];
    rows.push(<TreeNode key={`${i}:${child.node_id}`} ctx={ctx} path={[...path, child.node_id]} item={child} stamp={model.stamps.get(keys[i]) ?? 0} find={find} />);
  }
  return (
    <div class="tree-list" ref={list} data-path={parentKey}>
      {first > 0 && <div data-spacer="1" style={{ height: `${first * rowHeight}px` }} />}
      {rows}
      {last < items.length && <div data-spacer="1" style={{ height: `${(items.length - last) * rowHeight}px` }} />}
    </div>
  );
}

/** Brings a row into view; a row of a long list that is not drawn yet is first scrolled to by its place. */
function revealRow(model: TreeModel, path: TreePath) {
  const key = pathKey(path);
  const find = () => [...document.querySelectorAll<HTMLElement>(".tree-row")].find((r) => r.dataset.path === key);
  const row = find();
  if (row) return row.scrollIntoView({ block: "nearest", behavior: "smooth" });
  const parentKey = pathKey(path.slice(0, -1));
  const list = [...document.querySelectorAll<HTMLElement>(".tree-list")].find((l) => l.dataset.path === parentKey);
  const scroller = scrollParent(list ?? null);
  const index = model.children.get(parentKey)?.items.findIndex((i) => i.node_id === path[path.length - 1]) ?? -1;
  if (!list || !scroller || index < 0) return;
  const drawn = list.querySelector<HTMLElement>(".tree-node");
  const next = drawn?.nextElementSibling as HTMLElement | null;
  const h = drawn && next ? next.getBoundingClientRect().top - drawn.getBoundingClientRect().top : 27;
  const top = list.getBoundingClientRect().top - scroller.getBoundingClientRect().top;
  scroller.scrollTop += top + index * h - scroller.clientHeight / 2;
  requestAnimationFrame(() => requestAnimationFrame(() => find()?.scrollIntoView({ block: "nearest" })));
}
