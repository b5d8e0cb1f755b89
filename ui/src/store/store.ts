// A store of a few dozen lines: one state object, `setState` merges a partial change, and views
// read it through selectors that redraw them only when what they read has changed.
import { useEffect, useReducer, useRef } from "preact/hooks";

export interface Store<S extends object> {
  getState(): S;
  setState(change: Partial<S>): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    setState(change) {
      state = { ...state, ...change };
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** Reads one selection of a store and redraws the component only when that selection changes. */
export function useStore<S extends object, T>(store: Store<S>, select: (state: S) => T): T {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const value = select(store.getState());
  const latest = useRef({ select, value });
  latest.current = { select, value };
  useEffect(() => {
    const check = () => {
      const { select, value } = latest.current;
      if (!Object.is(select(store.getState()), value)) redraw(0);
    };
    const stop = store.subscribe(check);
    check(); // a change between the render and this subscription
    return stop;
  }, [store]);
  return value;
}
