// The "updated" texts of the drawn monitor rows, moved on once a second by one timer for all of
// them, so a value that stops changing shows how old it really is. A row hands its cell and the
// arrival time over whenever they change; the timer writes a cell's text only when it changes
// (mostly "now" stays "now" while values keep coming), runs only while cells are registered, and
// writes nothing while none of them can be seen (a view kept mounted behind another).
import { spinnerDelay } from "../../components/flashSteps";
import { ageText } from "./values";

export const AGE_TICK_MS = 1000;

/** What an age cell needs: its text and whether it is still in the page. */
export interface AgeCell {
  textContent: string | null;
  readonly isConnected: boolean;
}

export class AgeTicks<C extends AgeCell = AgeCell> {
  private readonly cells = new Map<C, number>();

  /** `shown` tells whether a cell can be seen at all (its view is not hidden). */
  constructor(private readonly shown: (cell: C) => boolean = () => true) {}

  /** Shows the age of `arrived` (or "—" for none) in `cell` at `now` and keeps it moving. */
  show(cell: C, arrived: number | undefined, now: number) {
    if (arrived === undefined) this.cells.delete(cell);
    else this.cells.set(cell, arrived);
    write(cell, arrived === undefined ? "—" : ageText(now - arrived));
  }

  /** Stops moving `cell` on (it keeps its text). */
  forget(cell: C) {
    this.cells.delete(cell);
  }

  get size() {
    return this.cells.size;
  }

  /** Moves every cell's text to its age at `now`; false once no cell is left to move. */
  tick(now: number): boolean {
    let first: C | undefined;
    for (const cell of this.cells.keys()) {
      if (!cell.isConnected) this.cells.delete(cell);
      else if (first === undefined) first = cell;
    }
    // The cells of one table are shown or hidden together.
    if (first !== undefined && this.shown(first)) for (const [cell, at] of this.cells) write(cell, ageText(now - at));
    return this.cells.size > 0;
  }
}

function write(cell: AgeCell, text: string) {
  if (cell.textContent !== text) cell.textContent = text;
}

// A view behind another is kept mounted without its "on" mark; asking that needs no layout (asking
// for the cell's boxes would lay out the live cells' changes out of their own frame).
const ages = new AgeTicks<HTMLElement>((cell) => cell.closest(".view-keep")?.classList.contains("on") ?? true);
let timer = 0;

function schedule() {
  if (timer || ages.size === 0) return;
  timer = window.setTimeout(function check() {
    // A moment away from the live cells' changes, so the two are not drawn as one bitmap.
    const wait = spinnerDelay();
    if (wait > 0) {
      timer = window.setTimeout(check, wait);
      return;
    }
    timer = 0;
    if (ages.tick(Date.now())) schedule();
  }, AGE_TICK_MS);
}

/** Shows the age of `arrived` in `cell` now and moves it on every second while the cell is drawn. */
export function showAge(cell: HTMLElement, arrived: number | undefined) {
  ages.show(cell, arrived, Date.now());
  schedule();
}

/** Stops moving `cell` on (a row scrolled away keeps what it shows). */
export const forgetAge = (cell: HTMLElement) => ages.forget(cell);
