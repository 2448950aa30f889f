import type { UpdateStatus } from '../types';

export type Decision = 'soft' | 'hard' | null;

export interface UpdateModel {
  state: UpdateStatus['state'] | null;
  decision: Decision;
  dismissed: boolean;
  version: string; // the offered version
  currentVersion: string;
  notesUrl: string;
  progress: number;
  error: string;
  lastChecked: number | null;
}

export const initialUpdate: UpdateModel = {
  state: null,
  decision: null,
  dismissed: false,
  version: '',
  currentVersion: '',
  notesUrl: '',
  progress: 0,
  error: '',
  lastChecked: null,
};

export function onStatus(m: UpdateModel, s: UpdateStatus, now: number): UpdateModel {
  switch (s.state) {
    case 'soft':
    case 'hard':
      return {
        ...m,
        state: s.state,
        decision: s.state,
        dismissed: false,
        version: s.latestVersion ?? m.version,
        currentVersion: s.currentVersion ?? m.currentVersion,
        notesUrl: s.notesUrl ?? '',
        error: '',
        lastChecked: now,
      };
    case 'hard-deferred':
      return { ...m, state: s.state, decision: 'hard', version: s.latestVersion ?? m.version, lastChecked: now };
    case 'idle':
      return { ...initialUpdate, state: 'idle', currentVersion: s.currentVersion ?? m.currentVersion, lastChecked: now };
    case 'downloading':
      return { ...m, state: 'downloading', progress: clampPct(s.progressPct ?? 0), error: '' };
    case 'error':
      return { ...m, state: 'error', error: s.errorCode ?? '' };
    default:
      return m;
  }
}

export function onInstallReady(m: UpdateModel, version: string): UpdateModel {
  return { ...m, state: 'ready', version: version || m.version, progress: 100, error: '' };
}

export function onInstallDeferred(m: UpdateModel): UpdateModel {
  return m.state === 'hard' ? { ...m, state: 'hard-deferred' } : m;
}

export function dismiss(m: UpdateModel): UpdateModel {
  return { ...m, dismissed: true };
}

const bannerStates = new Set(['soft', 'downloading', 'ready', 'error']);

export const showBanner = (m: UpdateModel) => m.decision === 'soft' && !m.dismissed && bannerStates.has(m.state ?? '');
export const showRequired = (m: UpdateModel) =>
  m.decision === 'hard' && m.state !== 'hard-deferred' && m.state !== null && m.state !== 'idle';
export const showDeferredBadge = (m: UpdateModel) => m.state === 'hard-deferred';

// The footer pill: offered (available) or downloaded (ready).
export function pill(m: UpdateModel): 'Update available' | 'Update ready' | null {
  if (m.state === 'ready') return 'Update ready';
  if (m.decision && (m.state === 'soft' || m.state === 'hard')) return 'Update available';
  return null;
}

function clampPct(p: number) {
  return Math.max(0, Math.min(100, Math.round(p)));
}
