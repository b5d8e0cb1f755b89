// Where the Browser view was, per connection, for the life of the page (never stored).

export interface BrowsePosition {
  rootId: string;
  findText: string;
  selectedNodeId: string | null;
  expanded: string[][];
}

export const DEFAULT_ROOT_ID = "ns=0;i=85";

export function createBrowseMemory() {
  const records = new Map<string, BrowsePosition>();
  return {
    get: (connectionId: string): BrowsePosition | undefined => records.get(connectionId),
    update(connectionId: string, change: Partial<BrowsePosition>): BrowsePosition {
      const base = records.get(connectionId) ?? { rootId: DEFAULT_ROOT_ID, findText: "", selectedNodeId: null, expanded: [] };
      const next = { ...base, ...change };
      records.set(connectionId, next);
      return next;
    },
  };
}

export type BrowseMemory = ReturnType<typeof createBrowseMemory>;
