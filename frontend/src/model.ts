// The page's in-memory state, fed by the program's events. Each slice is its own store so that
// frequent events (levels, partial transcripts, answer pieces) touch only what shows them.
import { bridge } from './bridge';
import { createStore } from './state/store';
import * as tr from './state/transcript';
import * as hist from './state/history';
import * as upd from './state/update';
import type { HistoryEntry, ProviderInfo, STTProviderInfo, SessionJS, SourceState } from './types';

export type View = 'home' | 'interview';
export type Theme = 'light' | 'dark';

export interface Toast { id: number; text: string; kind: 'info' | 'error' | 'success' }

export const ui = createStore({
  view: 'home' as View,
  settingsOpen: false,
  settingsTab: 'Look',
  paletteOpen: false,
  shortcutsOpen: false,
  aboutOpen: false,
  feedbackOpen: false,
  finalizing: false,
});
export const theme = createStore<Theme>('dark');
export const toasts = createStore<Toast[]>([]);
export const session = createStore<{ id: string; name: string; startTime: number; active: boolean }>({
  id: '',
  name: '',
  startTime: 0,
  active: false,
});
export const transcript = createStore<tr.TranscriptState>(tr.emptyTranscript);
export const answer = createStore({
  text: '',
  streaming: false,
  error: '',
  source: 'transcript' as 'transcript' | 'chat',
  lastLive: '',
});
export const history = createStore<hist.HistoryNav>(hist.liveNav(0));
export const viewedEntry = createStore<HistoryEntry | null>(null);
export const chat = createStore({ question: '', text: '', streaming: false, error: '' });
export const sources = createStore<SourceState & { speakerSpeaking: boolean; micSpeaking: boolean }>({
  speaker: true,
  mic: true,
  speakerSpeaking: false,
  micSpeaking: false,
});
// Levels change ~50 times a second per source; only the level bars read them.
export const levels = createStore({ speaker: 0, mic: 0 });
export const providers = createStore<ProviderInfo[]>([]);
export const sttProviders = createStore<STTProviderInfo[]>([]);
export const update = createStore<upd.UpdateModel>(upd.initialUpdate);
export const appInfo = createStore({ version: '', platform: '' });
export const mode = createStore({ available: false, preferred: 'free', effective: 'free' });
export const auth = createStore({
  loading: true,
  available: false,
  signedIn: false,
  email: '',
  reauthMessage: '' as string,
  justSignedIn: false,
});
export const onboarding = createStore<{ loading: boolean; completed: boolean }>({ loading: true, completed: true });

let toastId = 0;
export function toast(text: string, kind: Toast['kind'] = 'info') {
  const id = ++toastId;
  toasts.set((t) => [...t.slice(-4), { id, text, kind }]);
  setTimeout(() => dismissToast(id), kind === 'error' ? 8000 : 4000);
}
export function dismissToast(id: number) {
  toasts.set((t) => t.filter((x) => x.id !== id));
}
bridge.setToastSink((text) => toast(text, 'error'));

export function applyTheme(t: Theme) {
  theme.set(t);
  const root = document.documentElement;
  root.classList.remove(t === 'light' ? 'dark' : 'light');
  root.classList.add(t);
}
const asTheme = (t: string | undefined): Theme => (t === 'light' ? 'light' : 'dark');

export async function toggleTheme() {
  const t = await bridge.attempt('ToggleTheme', []);
  applyTheme(t === undefined ? (theme.get() === 'dark' ? 'light' : 'dark') : asTheme(t));
}
export async function setTheme(t: Theme) {
  applyTheme(t);
  await bridge.attempt('SetTheme', [t]);
}

export async function loadProviders() {
  const p = await bridge.attempt('GetProviders', []);
  if (p !== undefined) providers.set(p ?? []);
}
export async function loadSTTProviders() {
  const p = await bridge.attempt('GetSTTProviders', []);
  if (p !== undefined) sttProviders.set(p ?? []);
}

export async function loadSessionMode() {
  const preferred = await bridge.attempt('GetSessionMode', []);
  if (preferred === undefined) return;
  const effective = (await bridge.attempt('GetEffectiveSessionMode', [])) ?? preferred;
  mode.set({ available: true, preferred, effective });
}
export const managed = () => mode.get().available && mode.get().effective === 'paid';

// Answer history: entries load by index while browsing.
export async function browse(dir: 'prev' | 'next') {
  const n = dir === 'prev' ? hist.prev(history.get()) : hist.next(history.get());
  history.set(n);
  if (!n.viewing) {
    viewedEntry.set(null);
    return;
  }
  const e = await bridge.attempt('GetHistoryEntry', [n.index]);
  if (history.get() === n) viewedEntry.set(e ?? null);
}

function resetInterviewState() {
  transcript.set(tr.emptyTranscript);
  answer.set({ text: '', streaming: false, error: '', source: 'transcript', lastLive: '' });
  chat.set({ question: '', text: '', streaming: false, error: '' });
  history.set(hist.liveNav(0));
  viewedEntry.set(null);
}

export function openInterview(s: SessionJS | null, fallbackName: string) {
  resetInterviewState();
  session.set({
    id: s?.id ?? '',
    name: s?.name ?? fallbackName,
    startTime: s?.startTime ?? Date.now(),
    active: true,
  });
  ui.set((u) => ({ ...u, view: 'interview' }));
}

let ending = false;
export async function endSession() {
  if (ending) return;
  ending = true;
  try {
    if (managed()) {
      ui.set((u) => ({ ...u, finalizing: true }));
      await bridge.attempt('FinishPremiumInterview', [], { toast: (m) => m });
      ui.set((u) => ({ ...u, finalizing: false }));
    }
    await bridge.attempt('StopInterviewSession', []);
    await bridge.attempt('EndSession', []);
    session.set((s) => ({ ...s, active: false }));
    ui.set((u) => ({ ...u, view: 'home', finalizing: false }));
  } finally {
    ending = false;
  }
}

let lastContextReset = 0;
// Counts chat answers started, so a send the program answered without starting one unblocks.
let chatStarts = 0;
export const chatStartCount = () => chatStarts;

// Subscriptions live for the life of the page: the state is in memory and survives view changes.
export function wireEvents() {
  bridge.on('transcript:provisional', (p) => transcript.set((s) => tr.applyProvisional(s, p, Date.now())));
  bridge.on('transcript:final', (p) => transcript.set((s) => tr.applyFinal(s, p, Date.now())));
  bridge.on('status', (state, message) => {
    if (state === 'processing' && message.startsWith('Asking ')) {
      transcript.set(tr.markAllProcessed);
      answer.set((a) => ({ ...a, source: 'transcript', streaming: true, error: '' }));
    } else if (state === 'error' && message) {
      // Capture and start-up failures would otherwise go unnoticed.
      toast(message, 'error');
    } else if (state === 'listening' || state === 'ready') {
      // Sent after every answer request: nothing streams any more.
      answer.set((a) => (a.streaming ? { ...a, streaming: false } : a));
    }
  });
  bridge.on('response', (text) => {
    answer.set((a) => ({ ...a, text, error: '', source: 'transcript', lastLive: text }));
    if (history.get().viewing) {
      history.set(hist.liveNav(history.get().count));
      viewedEntry.set(null);
    }
  });
  bridge.on('response:stream', (piece) =>
    answer.set((a) => {
      const text = a.text + piece;
      return { ...a, text, streaming: true, source: 'transcript', lastLive: text };
    }),
  );
  bridge.on('response:done', () => answer.set((a) => ({ ...a, streaming: false })));
  bridge.on('ai-error', (message) =>
    answer.set((a) => ({ ...a, streaming: false, error: message || 'Stream interrupted.' })),
  );
  bridge.on('history:count', (n) => history.set((h) => hist.withCount(h, n)));
  bridge.on('chat:start', (question) => {
    chatStarts += 1;
    chat.set({ question, text: '', streaming: true, error: '' });
    answer.set((a) => ({ ...a, source: 'chat' }));
    if (history.get().viewing) {
      history.set(hist.liveNav(history.get().count));
      viewedEntry.set(null);
    }
  });
  bridge.on('chat:stream', (text) => chat.set((c) => ({ ...c, text, streaming: true })));
  bridge.on('chat:done', (text) => chat.set((c) => ({ ...c, text, streaming: false })));
  bridge.on('chat:error', (message) =>
    chat.set((c) => ({ ...c, streaming: false, error: message || 'Stream interrupted.' })),
  );
  bridge.on('volume:speaker', (v) => levels.set((l) => ({ ...l, speaker: v })));
  bridge.on('volume:mic', (v) => levels.set((l) => ({ ...l, mic: v })));
  bridge.on('speaking', (src, on) =>
    sources.set((s) => (src === 'speaker' ? { ...s, speakerSpeaking: on } : { ...s, micSpeaking: on })),
  );
  bridge.on('sources:changed', (m) => sources.set((s) => ({ ...s, speaker: !!m.speaker, mic: !!m.mic })));
  bridge.on('providers-updated', (list) => providers.set(list ?? []));
  bridge.on('stt-providers-updated', (list) => sttProviders.set(list ?? []));
  bridge.on('ai-session:context-reset', () => {
    const now = Date.now();
    if (now - lastContextReset < 30_000) return;
    lastContextReset = now;
    toast('AI session refreshed — continuing automatically.');
  });
  bridge.on('premium:session-ended', () => {
    if (ui.get().view === 'interview') void endSession();
  });
  bridge.on('session-mode:effective-changed', (m) =>
    mode.set((x) => ({ ...x, available: true, effective: m.effective, preferred: m.preferred })),
  );
  bridge.on('update:status', (s) => update.set((m) => upd.onStatus(m, s, Date.now())));
  bridge.on('update:install-ready', (r) => update.set((m) => upd.onInstallReady(m, r?.version ?? '')));
  bridge.on('update:install-deferred', () => update.set(upd.onInstallDeferred));
  bridge.on('menu:about', () => ui.set((u) => ({ ...u, aboutOpen: true })));
  bridge.on('auth:success', (r) =>
    auth.set((a) => ({ ...a, signedIn: true, justSignedIn: true, email: r?.user?.email ?? a.email })),
  );
  bridge.on('auth:logout', () => auth.set((a) => ({ ...a, signedIn: false, email: '', reauthMessage: '' })));
  bridge.on('auth:reauth-needed', (r) => auth.set((a) => ({ ...a, reauthMessage: r?.message || 'Session expired' })));
  bridge.on('auth:restored', () => auth.set((a) => ({ ...a, reauthMessage: '' })));
  bridge.on('auth:expiring', (r) => {
    if (r?.message) toast(r.message, 'error');
  });
}

// What the page asks once at load.
export async function loadInitial() {
  const [t, version, platform, src] = await Promise.all([
    bridge.attempt('GetTheme', []),
    bridge.attempt('GetVersion', []),
    bridge.attempt('GetPlatform', []),
    bridge.attempt('GetSourceState', []),
  ]);
  if (t !== undefined) applyTheme(asTheme(t));
  appInfo.set({ version: version ?? '', platform: platform ?? '' });
  if (src) sources.set((s) => ({ ...s, speaker: !!src.speaker, mic: !!src.mic }));
  void loadProviders();
  void loadSTTProviders();
  void loadSessionMode();

  // Without the sign-in operations (a build without an account) the page behaves as signed in.
  try {
    const a = await bridge.call('GetAuthState');
    auth.set((x) => ({ ...x, loading: false, available: true, signedIn: !!a?.isAuthenticated, email: a?.user?.email ?? '' }));
  } catch (e) {
    console.warn(`[bridge] GetAuthState failed: ${e instanceof Error ? e.message : String(e)}`);
    auth.set((x) => ({ ...x, loading: false, available: false, signedIn: true }));
  }
  await loadOnboarding();

  const current = await bridge.attempt('GetCurrentSession', []);
  if (current && current.endTime === 0) {
    const active = await bridge.attempt('IsSessionActive', []);
    if (active) {
      openInterview(current, current.name);
      const count = await bridge.attempt('GetHistoryCount', []);
      if (count) history.set(hist.liveNav(count));
    }
  }
}

export async function loadOnboarding() {
  const done = await bridge.attempt('GetOnboardingCompleted', []);
  onboarding.set({ loading: false, completed: done === undefined ? true : !!done });
}

export const onboardingStepStore = createStore(0);
