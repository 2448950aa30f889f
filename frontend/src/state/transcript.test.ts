import { describe, expect, it } from 'vitest';
import { applyFinal, applyProvisional, elapsedLabel, emptyTranscript, markAllProcessed, type TranscriptState } from './transcript';
import type { TranscriptPayload } from '../types';

const p = (speaker: string, text: string, audioStartMs?: number, isFinal = false): TranscriptPayload =>
  ({ speaker, text, audioStartMs, isFinal });

function run(events: [kind: 'p' | 'f', payload: TranscriptPayload, now: number][]): TranscriptState {
  return events.reduce(
    (s, [kind, payload, now]) => (kind === 'p' ? applyProvisional(s, payload, now) : applyFinal(s, payload, now)),
    emptyTranscript,
  );
}

describe('transcript', () => {
  it('keeps one provisional per speaker, replaced in place, with the first audio start', () => {
    const s = run([
      ['p', p('Interviewer', 'How', 1000), 5],
      ['p', p('Interviewer', 'How do you', 1400), 6],
      ['p', p('Me', 'Well', 2000), 7],
    ]);
    expect(s.provisional.Interviewer).toEqual({ text: 'How do you', audioStartMs: 1000 });
    expect(s.provisional.Me).toEqual({ text: 'Well', audioStartMs: 2000 });
    expect(s.entries).toHaveLength(0);
  });

  it('settles a final and drops only that speaker\'s provisional', () => {
    const s = run([
      ['p', p('Interviewer', 'How do', 1000), 5],
      ['p', p('Me', 'Hmm', 1200), 5],
      ['f', p('Interviewer', 'How do you test?', 1000, true), 9],
    ]);
    expect(s.entries.map((e) => [e.speaker, e.text, e.audioStartMs, e.processed])).toEqual([
      ['Interviewer', 'How do you test?', 1000, false],
    ]);
    expect(s.provisional.Interviewer).toBeUndefined();
    expect(s.provisional.Me?.text).toBe('Hmm');
    expect(s.entries[0].id).toMatch(/^entry-9-\d+$/);
  });

  it.each([
    ['the event\'s audio start', [['p', p('Interviewer', 'x', 1500), 10], ['f', p('Interviewer', 'x.', 2500, true), 20]], 2500],
    ['the remembered provisional start when the event has none', [['p', p('Interviewer', 'x', 1500), 10], ['f', p('Interviewer', 'x.', 0, true), 20]], 1500],
    ['the time of arrival without either', [['f', p('Interviewer', 'x.', undefined, true), 20]], 20],
  ] as const)('a final takes %s', (_n, events, start) => {
    const s = run(events as unknown as Parameters<typeof run>[0]);
    expect(s.entries[0].audioStartMs).toBe(start);
  });

  it('adds a repeated final (same speaker, same audio start) once; another speaker at that start is kept', () => {
    const s = run([
      ['f', p('Interviewer', 'Tell me more.', 3000, true), 1],
      ['f', p('Interviewer', 'Tell me more.', 3000, true), 2],
      ['f', p('Me', 'Sure.', 3000, true), 3],
    ]);
    expect(s.entries.map((e) => e.speaker)).toEqual(['Interviewer', 'Me']);
  });

  it('orders by audio start, not arrival; equal starts keep arrival order', () => {
    const s = run([
      ['f', p('Me', 'second', 2000, true), 1],
      ['f', p('Interviewer', 'first', 1000, true), 2],
      ['f', p('Interviewer', 'third', 3000, true), 3],
      ['f', p('Me', 'also third', 3000, true), 4],
    ]);
    expect(s.entries.map((e) => e.text)).toEqual(['first', 'second', 'third', 'also third']);
  });

  it('maps every speaker other than the interviewer to the user', () => {
    const s = run([['f', p('Me', 'a', 1, true), 1], ['f', p('mic', 'b', 2, true), 2]]);
    expect(s.entries.map((e) => e.speaker)).toEqual(['Me', 'Me']);
  });

  it('marks all entries processed', () => {
    const s = markAllProcessed(run([['f', p('Me', 'a', 1, true), 1], ['f', p('Interviewer', 'b', 2, true), 2]]));
    expect(s.entries.every((e) => e.processed)).toBe(true);
  });

  it.each([
    [61_000 + 5_000, 5_000, '01:01'],
    [5_000, 5_000, '00:00'],
    [4_000, 5_000, ''],
    [3_600_000 + 5_000, 5_000, '60:00'],
  ])('elapsed label of %d since %d is "%s"', (ms, start, want) => {
    expect(elapsedLabel(ms, start)).toBe(want);
  });
});
