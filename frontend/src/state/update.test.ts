import { describe, expect, it } from 'vitest';
import * as u from './update';

const soft = { state: 'soft' as const, latestVersion: '0.6.0', currentVersion: '0.5.1', notesUrl: 'https://x/notes' };
const hard = { state: 'hard' as const, latestVersion: '0.7.0', currentVersion: '0.5.1' };

describe('update state', () => {
  it('soft decision: banner through download, ready and error; "Later" hides it until the next soft decision', () => {
    let m = u.onStatus(u.initialUpdate, soft, 1);
    expect([u.showBanner(m), u.pill(m), m.version]).toEqual([true, 'Update available', '0.6.0']);
    m = u.onStatus(m, { state: 'downloading', progressPct: 41.6 }, 2);
    expect([u.showBanner(m), m.progress]).toEqual([true, 42]);
    m = u.onInstallReady(m, '0.6.0');
    expect([u.showBanner(m), u.pill(m)]).toEqual([true, 'Update ready']);
    m = u.dismiss(m);
    expect(u.showBanner(m)).toBe(false);
    m = u.onStatus(m, { state: 'error', errorCode: 'download failed' }, 3);
    expect(u.showBanner(m)).toBe(false);
    m = u.onStatus(m, soft, 4);
    expect(u.showBanner(m)).toBe(true);
    expect(u.showRequired(m)).toBe(false);
  });

  it('hard decision: required dialog until the install is deferred, then the badge', () => {
    let m = u.onStatus(u.initialUpdate, hard, 1);
    expect([u.showRequired(m), u.showBanner(m), u.showDeferredBadge(m)]).toEqual([true, false, false]);
    m = u.onStatus(m, { state: 'downloading', progressPct: 10 }, 2);
    expect(u.showRequired(m)).toBe(true);
    m = u.onInstallDeferred(u.onStatus(m, hard, 3));
    expect([u.showRequired(m), u.showDeferredBadge(m)]).toEqual([false, true]);
  });

  it('install-deferred only turns a hard state into hard-deferred', () => {
    const m = u.onStatus(u.initialUpdate, soft, 1);
    expect(u.onInstallDeferred(m)).toBe(m);
  });

  it('an idle check result clears the decision', () => {
    const m = u.onStatus(u.onStatus(u.initialUpdate, hard, 1), { state: 'idle', currentVersion: '0.7.0' }, 2);
    expect([m.decision, u.showRequired(m), u.showBanner(m), u.pill(m), m.lastChecked]).toEqual([null, false, false, null, 2]);
  });
});
