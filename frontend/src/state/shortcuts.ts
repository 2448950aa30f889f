export type ShortcutAction = 'hide' | 'toggleTheme' | 'palette' | 'shortcuts' | 'home' | 'sendToAI' | 'capture';

export interface KeyInput {
  key: string;
  code?: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey?: boolean;
  repeat: boolean;
}

export interface ShortcutContext {
  view: 'home' | 'interview';
  typing: boolean; // focus is in a text field
  onControl: boolean; // focus is on a button, link or select: Enter activates it instead
  overlayOpen: boolean; // a dialog, sheet or the palette is open
  updateRequired: boolean; // the dialog that cannot be dismissed is showing
}

// One action per key press: auto-repeat is ignored. While typing only Ctrl combinations act.
// While an update is required none act: the dialog handles its own keys, and anything a shortcut
// opened would sit beneath it out of reach.
export function matchShortcut(e: KeyInput, c: ShortcutContext): ShortcutAction | null {
  if (e.repeat || e.metaKey || c.updateRequired) return null;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (e.ctrlKey && !e.altKey) {
    if (key === 'h') return 'hide';
    if (key === 't') return 'toggleTheme';
    if (key === 'k') return 'palette';
    return null;
  }
  if (c.typing || e.ctrlKey) return null;
  if (e.altKey) {
    return (e.code === 'KeyS' || key === 's') && c.view === 'interview' && !c.overlayOpen ? 'capture' : null;
  }
  if (c.overlayOpen) return null;
  if (key === '?') return 'shortcuts';
  if (key === 'Escape') return c.view === 'home' ? null : 'home';
  if (key === 'Enter' && !e.shiftKey) return c.view === 'interview' && !c.onControl ? 'sendToAI' : null;
  return null;
}

export interface ShortcutRow { keys: string; action: string }
export const shortcutSheet: { group: string; rows: ShortcutRow[] }[] = [
  { group: 'Navigation', rows: [
    { keys: 'Ctrl+K', action: 'Command palette' },
    { keys: 'Esc', action: 'Back to home' },
    { keys: '?', action: 'Keyboard shortcuts' },
  ] },
  { group: 'Session', rows: [{ keys: 'Alt+S', action: 'Capture screenshot and send' }] },
  { group: 'Response', rows: [
    { keys: 'Enter', action: 'Send conversation to AI' },
    { keys: 'Ctrl+Enter', action: 'Send the follow-up question' },
  ] },
  { group: 'Window', rows: [
    { keys: 'Ctrl+H', action: 'Hide window' },
    { keys: 'Ctrl+T', action: 'Toggle theme' },
  ] },
];
