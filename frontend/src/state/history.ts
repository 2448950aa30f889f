// Browsing earlier answers. Position `count` is the live answer (the newest); earlier positions
// load entries by index. Moving past the newest returns to the live answer.
export interface HistoryNav {
  count: number;
  index: number; // entry shown while viewing; meaningless otherwise
  viewing: boolean;
}

export const liveNav = (count: number): HistoryNav => ({ count, index: count - 1, viewing: false });

export function position(n: HistoryNav): number {
  return n.viewing ? n.index + 1 : n.count;
}

export function showControls(n: HistoryNav): boolean {
  return n.count > 1;
}

export function canPrev(n: HistoryNav): boolean {
  return n.count > 1 && position(n) > 1;
}

export function canNext(n: HistoryNav): boolean {
  return n.viewing;
}

export function prev(n: HistoryNav): HistoryNav {
  if (!canPrev(n)) return n;
  return { ...n, index: position(n) - 2, viewing: true };
}

export function next(n: HistoryNav): HistoryNav {
  if (!n.viewing) return n;
  const i = n.index + 1;
  if (i >= n.count - 1) return liveNav(n.count);
  return { ...n, index: i };
}

// A new count keeps the entry being viewed; the live position follows the newest.
export function withCount(n: HistoryNav, count: number): HistoryNav {
  if (!n.viewing || n.index >= count) return liveNav(count);
  return { ...n, count };
}
