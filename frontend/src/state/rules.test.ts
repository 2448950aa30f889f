import { describe, expect, it } from 'vitest';
import { statusPill, type PillInput } from './pill';
import { matchShortcut, type KeyInput, type ShortcutContext } from './shortcuts';

const base: PillInput = { answerStreaming: false, chatStreaming: false, interviewerSpeaking: false, meSpeaking: false, speakerOn: true, micOn: true };

describe('status pill', () => {
  it.each([
    [{}, 'Listening'],
    [{ answerStreaming: true, interviewerSpeaking: true }, 'Sending to AI'],
    [{ chatStreaming: true }, 'Sending to AI'],
    [{ interviewerSpeaking: true, meSpeaking: true }, 'Interviewer speaking'],
    [{ meSpeaking: true }, 'You speaking'],
    [{ speakerOn: false }, 'Listening'],
    [{ speakerOn: false, micOn: false }, 'Idle'],
    [{ speakerOn: false, micOn: false, interviewerSpeaking: true }, 'Idle'],
  ] as [Partial<PillInput>, string][])('%j → %s', (over, want) => expect(statusPill({ ...base, ...over })).toBe(want));
});

const key = (k: string, mods: Partial<KeyInput> = {}): KeyInput => ({ key: k, ctrlKey: false, altKey: false, metaKey: false, repeat: false, ...mods });
const interview: ShortcutContext = { view: 'interview', typing: false, onControl: false, overlayOpen: false, updateRequired: false };

describe('shortcuts', () => {
  it.each([
    ['Ctrl+H', key('h', { ctrlKey: true }), interview, 'hide'],
    ['Ctrl+T', key('t', { ctrlKey: true }), interview, 'toggleTheme'],
    ['Ctrl+T with Caps Lock', key('T', { ctrlKey: true }), interview, 'toggleTheme'],
    ['Ctrl+K while typing', key('k', { ctrlKey: true }), { ...interview, typing: true }, 'palette'],
    ['Ctrl+K with the palette open', key('k', { ctrlKey: true }), { ...interview, overlayOpen: true }, 'palette'],
    ['?', key('?', { shiftKey: true }), interview, 'shortcuts'],
    ['? while typing', key('?'), { ...interview, typing: true }, null],
    ['Esc in the interview', key('Escape'), interview, 'home'],
    ['Esc at home', key('Escape'), { ...interview, view: 'home' }, null],
    ['Esc with a dialog open', key('Escape'), { ...interview, overlayOpen: true }, null],
    ['Enter in the interview', key('Enter'), interview, 'sendToAI'],
    ['Enter in the chat field', key('Enter'), { ...interview, typing: true }, null],
    ['Enter on a button', key('Enter'), { ...interview, onControl: true }, null],
    ['Enter at home', key('Enter'), { ...interview, view: 'home' }, null],
    ['Ctrl+Enter (the chat field sends itself)', key('Enter', { ctrlKey: true }), interview, null],
    ['Alt+S', key('s', { altKey: true, code: 'KeyS' }), interview, 'capture'],
    ['Alt+S on a layout that types ß', key('ß', { altKey: true, code: 'KeyS' }), interview, 'capture'],
    ['Alt+S while typing', key('s', { altKey: true, code: 'KeyS' }), { ...interview, typing: true }, null],
    ['Alt+S at home', key('s', { altKey: true, code: 'KeyS' }), { ...interview, view: 'home' }, null],
    ['a plain letter', key('h'), interview, null],
  ] as [string, KeyInput, ShortcutContext, string | null][])('%s', (_n, e, c, want) => expect(matchShortcut(e, c)).toBe(want));

  it('acts once per key press: auto-repeat is ignored', () => {
    expect(matchShortcut(key('t', { ctrlKey: true, repeat: true }), interview)).toBeNull();
    expect(matchShortcut(key('Enter', { repeat: true }), interview)).toBeNull();
  });

  // The required-update dialog is itself an open overlay; Ctrl shortcuts act through other
  // overlays and while typing, so those contexts must not let anything through either.
  it.each([
    ['in the interview', interview],
    ['with the dialog counted as an overlay', { ...interview, overlayOpen: true }],
    ['while typing', { ...interview, typing: true }],
    ['at home', { ...interview, view: 'home' }],
  ] as [string, ShortcutContext][])('does nothing while an update is required, %s', (_n, c) => {
    const blocked = { ...c, updateRequired: true };
    for (const e of [key('k', { ctrlKey: true }), key('h', { ctrlKey: true }), key('t', { ctrlKey: true }), key('?', { shiftKey: true }),
      key('Escape'), key('Enter'), key('s', { altKey: true, code: 'KeyS' })])
      expect(matchShortcut(e, blocked), `${e.key} ${JSON.stringify(blocked)}`).toBeNull();
  });
});
