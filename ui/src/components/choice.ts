// The arithmetic of the choice list's menu, apart from the DOM so it can be tested on its own.

export const OPTION_HEIGHT = 26;
export const MENU_MAX_HEIGHT = 234;
/** Scrolls and resizes right after opening belong to the opening itself (focus, layout). */
export const OPEN_GRACE_MS = 250;

export interface ButtonBox {
  top: number;
  bottom: number;
  left: number;
  width: number;
}

export interface MenuBox {
  top: number;
  left: number;
  width: number;
  height: number;
}

/** Where the menu opens, in window coordinates: below the button, or above it when it would run
 *  past the window's bottom. */
export function placeMenu(button: ButtonBox, optionCount: number, windowHeight: number): MenuBox {
  const height = Math.min(optionCount * OPTION_HEIGHT + 8, MENU_MAX_HEIGHT);
  const above = button.bottom + height + 8 > windowHeight;
  return {
    top: above ? button.top - height - 4 : button.bottom + 4,
    left: button.left,
    width: button.width,
    height,
  };
}

/** The option highlighted when the menu opens: the current one, else the first. */
export function initialHighlight<T>(values: readonly T[], current: T): number {
  const i = values.indexOf(current);
  return i < 0 ? 0 : i;
}
