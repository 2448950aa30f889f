import { describe, expect, it } from 'vitest';
import { canPrev, liveNav, next, position, prev, showControls, withCount } from './history';

describe('answer history browsing', () => {
  it('shows no controls with one entry', () => {
    expect(showControls(liveNav(0))).toBe(false);
    expect(showControls(liveNav(1))).toBe(false);
    expect(showControls(liveNav(2))).toBe(true);
  });

  it('walks back to the first entry and forward past the newest to the live answer', () => {
    let n = liveNav(3);
    expect(position(n)).toBe(3);
    n = prev(n);
    expect([n.viewing, n.index, position(n)]).toEqual([true, 1, 2]);
    n = prev(n);
    expect([n.index, position(n)]).toEqual([0, 1]);
    expect(canPrev(n)).toBe(false);
    expect(prev(n)).toBe(n);
    n = next(next(n));
    expect(n.viewing).toBe(false);
    expect(position(n)).toBe(3);
  });

  it('keeps the viewed entry when the count grows; the live position follows the newest', () => {
    const viewing = withCount(prev(liveNav(2)), 3);
    expect([viewing.viewing, viewing.index, viewing.count]).toEqual([true, 0, 3]);
    expect(position(withCount(liveNav(2), 3))).toBe(3);
    // A new session resets the count below the viewed entry: back to live.
    expect(withCount(viewing, 0).viewing).toBe(false);
  });
});
