// How a dialog takes the keyboard: when it opens, the focus moves to its first field (else its
// first control); Tab and Shift+Tab go round its own controls and never reach the page behind the
// overlay; Escape does what its "×" does (nothing while that is disabled); Enter in a single-line
// field that has no Enter of its own presses the dialog's main button; when it closes, the focus
// goes back to what had it before (the control that opened it). A control that is disabled while it
// holds the focus (a button busy with its request) hands the focus to the field before it, so the
// focus never falls out to the page, where Escape and Tab would no longer reach the dialog.
//
// In the dialog's markup: the "×" that closes it carries `data-dialog-close`, its main button
// `data-dialog-main`. A field whose Enter does something else calls preventDefault on it.
import { useLayoutEffect, type MutableRef } from "preact/hooks";

export const CLOSE_ATTR = "data-dialog-close";
export const MAIN_ATTR = "data-dialog-main";

const CONTROLS = "button, input, select, textarea, a[href], [tabindex]";
const FIELDS = "input:not([type=checkbox]):not([type=radio]):not([type=button]), select, textarea";
const SINGLE_LINE = new Set(["", "text", "password", "number", "search", "url", "email", "tel"]);

/** Where Tab (or Shift+Tab, `back`) goes from `current` among a dialog's controls in their order:
 *  round from the last to the first and back; from outside them to the first (or the last). */
export function tabTarget<T>(controls: readonly T[], current: T | null, back: boolean): T | undefined {
  if (controls.length === 0) return undefined;
  const at = current === null ? -1 : controls.indexOf(current);
  if (at < 0) return back ? controls[controls.length - 1] : controls[0];
  return controls[(at + (back ? controls.length - 1 : 1)) % controls.length];
}

/** Where the focus goes when `lost`, which held it, is disabled: the nearest usable field before it
 *  among the dialog's controls (`all`, in their order), else the first usable field, else the first
 *  usable control. */
export function focusRefuge<T>(all: readonly T[], lost: T, isField: (c: T) => boolean, usable: (c: T) => boolean): T | undefined {
  const wanted = (c: T) => c !== lost && isField(c) && usable(c);
  const before = all.slice(0, Math.max(all.indexOf(lost), 0)).reverse();
  return before.find(wanted) ?? all.find(wanted) ?? all.find((c) => c !== lost && usable(c));
}

/** Whether a key is Tab: WebKitGTK names Shift+Tab "Unidentified" (the keyboard's left tab), whose
 *  code is still "Tab". */
export const isTab = (e: { key: string; code: string }) => e.key === "Tab" || e.code === "Tab";

/** Whether Enter in `el` presses the dialog's main button: a single-line text field. */
export function entersMain(el: { tagName: string; type?: string }): boolean {
  return el.tagName === "INPUT" && SINGLE_LINE.has((el.type ?? "").toLowerCase());
}

function usable(el: HTMLElement): boolean {
  if ((el as HTMLButtonElement).disabled || el.tabIndex < 0) return false;
  return el.getClientRects().length > 0;
}

const controlsOf = (dialog: HTMLElement) => [...dialog.querySelectorAll<HTMLElement>(CONTROLS)].filter(usable);

/** Gives the keyboard to the dialog element of `dialog` for as long as it is shown. */
export function useDialogKeys(dialog: MutableRef<HTMLElement | null>) {
  useLayoutEffect(() => {
    const el = dialog.current;
    if (!el) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = [...el.querySelectorAll<HTMLElement>(FIELDS)].find(usable) ?? controlsOf(el)[0];
    if (first) first.focus();
    else {
      el.tabIndex = -1;
      el.focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      if (isTab(e)) {
        e.preventDefault();
        const active = document.activeElement instanceof HTMLElement ? document.activeElement : null;
        tabTarget(controlsOf(el), active, e.shiftKey)?.focus();
      } else if (e.key === "Escape") {
        e.preventDefault();
        el.querySelector<HTMLButtonElement>(`[${CLOSE_ATTR}]`)?.click();
      } else if (e.key === "Enter" && e.target instanceof HTMLInputElement && entersMain(e.target)) {
        e.preventDefault();
        el.querySelector<HTMLButtonElement>(`[${MAIN_ATTR}]`)?.click();
      }
    };
    // The page behind the overlay gets no key while the dialog is open, wherever the focus is.
    const onPageKey = (e: KeyboardEvent) => {
      if (isTab(e) && !el.contains(e.target as Node)) {
        e.preventDefault();
        tabTarget(controlsOf(el), null, e.shiftKey)?.focus();
      }
    };
    // A focused control that is disabled loses the focus to the page's body (at once or at the next
    // layout): give it to the field before it instead.
    const keepFocus = new MutationObserver((records) => {
      const active = document.activeElement;
      for (const { target } of records) {
        if (!(target instanceof HTMLElement) || !(target as HTMLButtonElement).disabled) continue;
        if (active !== target && active !== null && active !== document.body) continue;
        const all = [...el.querySelectorAll<HTMLElement>(CONTROLS)];
        focusRefuge(all, target, (c) => c.matches(FIELDS), usable)?.focus();
        return;
      }
    });
    keepFocus.observe(el, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
    el.addEventListener("keydown", onKey);
    document.addEventListener("keydown", onPageKey, true);
    return () => {
      keepFocus.disconnect();
      el.removeEventListener("keydown", onKey);
      document.removeEventListener("keydown", onPageKey, true);
      // Back to the opener, unless the user has meanwhile put the focus somewhere else.
      const now = document.activeElement;
      if (opener?.isConnected && (now === null || now === document.body || el.contains(now))) opener.focus();
    };
  }, []);
}
