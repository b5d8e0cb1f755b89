// The page's one drop-down control. The button stays where its owner puts it; the open menu is drawn
// in a layer of its own at the top of the document, in window coordinates, so no scrolling pane or
// dialog frame can clip it.
import { render } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { CaretIcon, CheckIcon } from "./icons";
import { initialHighlight, OPEN_GRACE_MS, placeMenu, type MenuBox } from "./choice";

export interface ChoiceOption<T extends string = string> {
  value: T;
  label: string;
}

interface ChoiceListProps<T extends string> {
  value: T | null | undefined;
  onChange: (value: T) => void;
  options: readonly ChoiceOption<T>[];
  disabled?: boolean;
  class?: string;
  title?: string;
  /** CSS width of the button (a number is pixels). */
  width?: number | string;
  /** Accessible name when the shown label alone does not say what is chosen. */
  label?: string;
}

interface OpenState {
  box: MenuBox;
  highlight: number;
  openedAt: number;
}

export function ChoiceList<T extends string>(props: ChoiceListProps<T>) {
  const { value, options, disabled = false } = props;
  const button = useRef<HTMLButtonElement>(null);
  const layer = useRef<HTMLDivElement | null>(null);
  const menu = useRef<HTMLDivElement | null>(null);
  const [open, setOpen] = useState<OpenState | null>(null);
  // The latest props for the document-level handlers, which live as long as the menu is open.
  const latest = useRef(props);
  latest.current = props;

  const current = options.find((o) => o.value === value);
  const close = () => setOpen(null);
  const take = (index: number) => {
    const option = latest.current.options[index];
    setOpen(null);
    if (option) latest.current.onChange(option.value);
  };
  const openMenu = () => {
    const el = button.current;
    if (!el || disabled) return;
    const r = el.getBoundingClientRect();
    setOpen({
      box: placeMenu({ top: r.top, bottom: r.bottom, left: r.left, width: r.width }, options.length, window.innerHeight),
      highlight: initialHighlight(
        options.map((o) => o.value),
        value,
      ),
      openedAt: performance.now(),
    });
  };

  // A disabled list never stays open.
  useEffect(() => {
    if (disabled) setOpen(null);
  }, [disabled]);

  // Closing from outside: a press elsewhere, a scroll that moves the button, a resize of the window.
  // Registered with the render that opened the menu, not after the next paint.
  useLayoutEffect(() => {
    if (!open) return;
    const inside = (target: EventTarget | null) =>
      target instanceof Node && (!!button.current?.contains(target) || !!menu.current?.contains(target));
    const onPress = (e: MouseEvent) => {
      if (!inside(e.target)) close();
    };
    const settled = () => performance.now() - open.openedAt >= OPEN_GRACE_MS;
    const onScroll = (e: Event) => {
      if (!settled()) return;
      const target = e.target;
      if (target instanceof Node && menu.current?.contains(target)) return;
      // A scroll of an element that does not hold the button leaves the button where it was.
      if (target instanceof Element && button.current && !target.contains(button.current)) return;
      close();
    };
    const onResize = () => {
      if (settled()) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", onPress, true);
    window.addEventListener("scroll", onScroll, true);
    window.addEventListener("resize", onResize);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("resize", onResize);
      document.removeEventListener("keydown", onKey);
    };
  }, [open?.openedAt]);

  // The menu's own layer at the top of the document, drawn after each render of the button.
  useLayoutEffect(() => {
    if (!open) {
      if (layer.current) {
        render(null, layer.current);
        layer.current.remove();
        layer.current = null;
      }
      return;
    }
    if (!layer.current) {
      layer.current = document.createElement("div");
      layer.current.className = "select-layer";
      document.body.appendChild(layer.current);
    }
    const { box, highlight } = open;
    render(
      <div
        ref={menu}
        class="select-menu"
        style={{ top: `${box.top}px`, left: `${box.left}px`, width: `${box.width}px`, maxHeight: `${box.height + 2}px` /* plus the border */ }}
      >
        <div class="select-list" role="listbox" aria-label={props.label ?? props.title}>
          {options.map((o, i) => (
            <div
              key={o.value}
              role="option"
              aria-selected={o.value === value}
              data-index={i}
              class={i === highlight ? "select-option active" : "select-option"}
              onMouseMove={() => {
                if (i !== highlight) setOpen((s) => (s ? { ...s, highlight: i } : s));
              }}
              onMouseDown={(e) => e.preventDefault()} // keeps the focus on the button
              onClick={() => take(i)}
            >
              <span class="select-option-label">{o.label}</span>
              {o.value === value ? (
                <span class="select-check" aria-hidden="true">
                  <CheckIcon />
                </span>
              ) : null}
            </div>
          ))}
        </div>
      </div>,
      layer.current,
    );
    menu.current?.querySelector<HTMLElement>(`[data-index="${highlight}"]`)?.scrollIntoView({ block: "nearest" });
  });

  // The layer goes with the control.
  useEffect(
    () => () => {
      if (layer.current) {
        render(null, layer.current);
        layer.current.remove();
      }
    },
    [],
  );

  const onKeyDown = (e: KeyboardEvent) => {
    if (disabled) return;
    const key = e.key;
    if (!open) {
      if (key === "Enter" || key === " " || key === "ArrowDown") {
        e.preventDefault();
        openMenu();
      }
      return;
    }
    if (key === "ArrowDown" || key === "ArrowUp") {
      e.preventDefault();
      const step = key === "ArrowDown" ? 1 : -1;
      setOpen({ ...open, highlight: Math.min(Math.max(open.highlight + step, 0), options.length - 1) });
    } else if (key === "Enter" || key === " ") {
      e.preventDefault();
      take(open.highlight);
    } else if (key === "Escape") {
      e.preventDefault();
      close();
    }
  };

  const classes = ["select"];
  if (open) classes.push("open");
  if (props.class) classes.push(props.class);
  const width = props.width === undefined ? undefined : typeof props.width === "number" ? `${props.width}px` : props.width;
  return (
    <button
      ref={button}
      type="button"
      class={classes.join(" ")}
      style={width ? { width } : undefined}
      title={props.title}
      aria-label={props.label}
      aria-haspopup="listbox"
      aria-expanded={open ? "true" : "false"}
      disabled={disabled}
      onClick={() => (open ? close() : openMenu())}
      onKeyDown={onKeyDown}
      // Space activates a button on its release; the list has handled it on the press.
      onKeyUp={(e) => e.key === " " && e.preventDefault()}
    >
      <span class="select-label">{current ? current.label : ""}</span>
      <span class="select-caret" aria-hidden="true">
        <CaretIcon />
      </span>
    </button>
  );
}
