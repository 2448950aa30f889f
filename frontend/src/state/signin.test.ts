import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { countdownText, pollDelayMs, startPolling } from './signin';

describe('sign-in countdown', () => {
  it.each([
    [1_800_000, 'Code expires in 30 min 00 s'],
    [65_000, 'Code expires in 1 min 05 s'],
    [9_001, 'Code expires in 0 min 10 s'],
    [0, 'Code expired.'],
    [-5_000, 'Code expired.'],
  ])('%d ms left → "%s"', (ms, want) => expect(countdownText(ms)).toBe(want));
});

describe('sign-in polling', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    [undefined, 5000],
    [0, 5000],
    [-3, 5000],
    [0.2, 1000],
    [3, 3000],
  ])('interval %s polls every %d ms', (interval, ms) => expect(pollDelayMs(interval)).toBe(ms));

  it('schedules each check after the previous one finished, keeps going on rejections, stops on success', async () => {
    const calls: number[] = [];
    let answerAfter = 0;
    const check = vi.fn(() => {
      calls.push(Date.now());
      const n = calls.length;
      // The second check takes 4 s to answer; the third fails; the fourth signs in.
      if (n === 2) return new Promise<{ isAuthenticated: boolean }>((r) => setTimeout(() => r({ isAuthenticated: false }), 4000));
      if (n === 3) return Promise.reject(new Error('authorization_pending'));
      answerAfter = n;
      return Promise.resolve({ isAuthenticated: n >= 4 });
    });
    const signedIn = vi.fn();
    const start = Date.now();
    startPolling(check, 2000, signedIn);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls.map((t) => t - start)).toEqual([2000, 4000, 10000, 12000]);
    expect(signedIn).toHaveBeenCalledTimes(1);
    expect(answerAfter).toBe(4);
  });

  it('stops when cancelled', async () => {
    const check = vi.fn(() => Promise.resolve({ isAuthenticated: false }));
    const stop = startPolling(check, 1000, () => {});
    await vi.advanceTimersByTimeAsync(3500);
    stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(check).toHaveBeenCalledTimes(3);
  });
});
