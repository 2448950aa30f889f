import type { TranscriptPayload } from '../types';

export type Speaker = 'Interviewer' | 'Me';

export interface TranscriptEntry {
  id: string;
  speaker: Speaker;
  text: string;
  words?: TranscriptPayload['words'];
  audioStartMs: number;
  processed: boolean;
}

export interface Provisional {
  text: string;
  audioStartMs: number;
}

export interface TranscriptState {
  entries: TranscriptEntry[];
  provisional: Partial<Record<Speaker, Provisional>>;
}

export const emptyTranscript: TranscriptState = { entries: [], provisional: {} };

export function speakerOf(s: string): Speaker {
  return s === 'Interviewer' ? 'Interviewer' : 'Me';
}

let counter = 0;
export function newEntryId(now: number = Date.now()): string {
  counter += 1;
  return `entry-${now}-${counter}`;
}

// The provisional text is replaced on every partial; its audio start is the one of the first
// partial of the utterance.
export function applyProvisional(s: TranscriptState, p: TranscriptPayload, now: number): TranscriptState {
  const sp = speakerOf(p.speaker);
  const prev = s.provisional[sp];
  const start = prev?.audioStartMs ?? (p.audioStartMs && p.audioStartMs > 0 ? p.audioStartMs : now);
  return { ...s, provisional: { ...s.provisional, [sp]: { text: p.text, audioStartMs: start } } };
}

// A settled entry goes in by audio start (after equal ones); a repeat of the same speaker and
// audio start is dropped. Either way the speaker's provisional text is gone.
export function applyFinal(s: TranscriptState, p: TranscriptPayload, now: number): TranscriptState {
  const sp = speakerOf(p.speaker);
  const remembered = s.provisional[sp]?.audioStartMs;
  const start = p.audioStartMs && p.audioStartMs > 0 ? p.audioStartMs : remembered ?? now;
  const provisional = { ...s.provisional };
  delete provisional[sp];
  if (s.entries.some((e) => e.speaker === sp && e.audioStartMs === start)) return { ...s, provisional };
  const entry: TranscriptEntry = {
    id: newEntryId(now),
    speaker: sp,
    text: p.text,
    words: p.words,
    audioStartMs: start,
    processed: false,
  };
  const entries = s.entries.slice();
  let i = entries.length;
  while (i > 0 && entries[i - 1].audioStartMs > start) i--;
  entries.splice(i, 0, entry);
  return { entries, provisional };
}

export function markAllProcessed(s: TranscriptState): TranscriptState {
  if (s.entries.every((e) => e.processed)) return s;
  return { ...s, entries: s.entries.map((e) => (e.processed ? e : { ...e, processed: true })) };
}

// Minutes and seconds since the session start, two digits each; blank before the start.
export function elapsedLabel(ms: number, startMs: number): string {
  if (!startMs || ms < startMs) return '';
  return mmss(Math.floor((ms - startMs) / 1000));
}

export function mmss(totalSeconds: number): string {
  const t = Math.max(0, Math.floor(totalSeconds));
  const m = Math.floor(t / 60);
  const s = t % 60;
  return `${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}`;
}
