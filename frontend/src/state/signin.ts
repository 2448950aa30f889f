// Sign-in with a device code: the countdown text and the polling schedule.

export function countdownText(remainingMs: number): string {
  if (remainingMs <= 0) return 'Code expired.';
  const total = Math.ceil(remainingMs / 1000);
  const m = Math.floor(total / 60);
  const s = total % 60;
  return `Code expires in ${m} min ${String(s).padStart(2, '0')} s`;
}

// Seconds between checks as given with the code: 5 when missing or not positive, never below 1.
export function pollDelayMs(interval: number | undefined | null): number {
  if (typeof interval !== 'number' || !Number.isFinite(interval) || interval <= 0) return 5000;
  return Math.max(1, interval) * 1000;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
}

// Calls check every delay, each next call scheduled after the previous one finished. A rejected
// check keeps polling; a signed-in answer stops it and calls onSignedIn once.
export function startPolling(
  check: () => Promise<{ isAuthenticated: boolean }>,
  delayMs: number,
  onSignedIn: () => void,
  timers: Timers = globalThis as unknown as Timers,
): () => void {
  let stopped = false;
  let handle: unknown = null;
  const tick = async () => {
    handle = null;
    let ok = false;
    try {
      ok = (await check()).isAuthenticated === true;
    } catch {
      ok = false;
    }
    if (stopped) return;
    if (ok) {
      stopped = true;
      onSignedIn();
      return;
    }
    handle = timers.setTimeout(tick, delayMs);
  };
  handle = timers.setTimeout(tick, delayMs);
  return () => {
    stopped = true;
    if (handle !== null) timers.clearTimeout(handle);
  };
}
