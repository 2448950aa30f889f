import { Component, useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from 'react';
import { bridge, openExternal, RELEASES_URL } from '../bridge';
import * as m from '../model';
import { reportError } from '../reporting';
import { shortcutSheet } from '../state/shortcuts';
import { useStore } from '../state/store';
import * as upd from '../state/update';
import { copyText, Icon, Modal } from './common';

// Just below the bar at the top of the view (the interview's or the home header), so notices never
// cover its buttons; undefined keeps the stylesheet's place when there is no such bar.
function useBelowTopBar(active: boolean): number | undefined {
  const [top, setTop] = useState<number>();
  const [, remeasure] = useState(0);
  useLayoutEffect(() => {
    const bar = active ? document.querySelector('.iv-header, .app-header') : null;
    const next = bar ? Math.round(bar.getBoundingClientRect().bottom) + 8 : undefined;
    if (next !== top) setTop(next);
  });
  useEffect(() => {
    const onResize = () => remeasure((n) => n + 1);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return top;
}

export function Toasts() {
  const list = useStore(m.toasts);
  const sheetOpen = useStore(m.ui).settingsOpen;
  // With the sheet open its own rule places them clear of the sheet's title and tabs.
  const top = useBelowTopBar(list.length > 0 && !sheetOpen);
  return (
    <div className={`toasts${sheetOpen ? ' beside-sheet' : ''}`} role="region" aria-label="Notifications"
      style={top === undefined ? undefined : { top }}>
      {list.map((t) => (
        <div key={t.id} className={`toast ${t.kind}`} role={t.kind === 'error' ? 'alert' : 'status'}>
          <span>{t.text}</span>
          <button type="button" className="icon-btn" aria-label="Dismiss notification" onClick={() => m.dismissToast(t.id)}>
            <Icon name="x" size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}

export function About() {
  const info = useStore(m.appInfo);
  const close = () => m.ui.set((x) => ({ ...x, aboutOpen: false }));
  const os = info.platform.split('/')[0] || 'unknown';
  return (
    <Modal label="About Cuewise" onClose={close}>
      <h2>Cuewise</h2>
      <p className="muted">AI-powered interview assistant</p>
      <p className="row">
        <span className="mono">Version {info.version || 'dev'}</span>
        <button type="button" className="icon-btn" aria-label="Copy version" onClick={() => void copyText(info.version || 'dev')}>
          <Icon name="copy" size={14} />
        </button>
      </p>
      <p className="muted small">{info.version ? 'Production build' : 'Development build'} · {os}</p>
      <div className="col">
        {info.version && (
          <button type="button" className="link" onClick={() => openExternal(`${RELEASES_URL}#v${info.version}`)}>
            Release notes for v{info.version}
          </button>
        )}
        <button type="button" className="link" onClick={() => openExternal(RELEASES_URL)}>All releases</button>
        <button type="button" className="link" onClick={() => { close(); void bridge.attempt('UpdateCheckNow', [], { toast: (x) => x }); }}>
          Check for updates
        </button>
      </div>
    </Modal>
  );
}

export function ShortcutSheet() {
  const close = () => m.ui.set((x) => ({ ...x, shortcutsOpen: false }));
  return (
    <Modal label="Keyboard shortcuts" onClose={close}>
      <h2>Keyboard shortcuts</h2>
      {shortcutSheet.map((g) => (
        <section key={g.group}>
          <h3>{g.group}</h3>
          <dl className="keys">
            {g.rows.map((r) => (
              <div key={r.keys}><dt><kbd>{r.keys}</kbd></dt><dd>{r.action}</dd></div>
            ))}
          </dl>
        </section>
      ))}
    </Modal>
  );
}

interface PaletteItem { label: string; group: 'Navigate' | 'Settings' | 'Actions'; run: () => void }

export function Palette() {
  const info = useStore(m.appInfo);
  const [q, setQ] = useState('');
  const [active, setActive] = useState(0);
  const close = () => m.ui.set((x) => ({ ...x, paletteOpen: false }));
  const items: PaletteItem[] = useMemo(() => [
    { label: 'Go to Home', group: 'Navigate', run: () => m.ui.set((x) => ({ ...x, view: 'home' })) },
    { label: 'Go to Interview', group: 'Navigate', run: () => m.ui.set((x) => ({ ...x, view: 'interview' })) },
    { label: 'Open Settings', group: 'Settings', run: () => m.ui.set((x) => ({ ...x, settingsOpen: true, settingsTab: 'Look' })) },
    { label: 'Open Account', group: 'Settings', run: () => m.ui.set((x) => ({ ...x, settingsOpen: true, settingsTab: 'Account' })) },
    { label: 'Toggle always-on-top', group: 'Actions', run: async () => {
      const on = await bridge.attempt('GetAlwaysOnTop', []);
      await bridge.attempt('SetAlwaysOnTop', [!on], { toast: (x) => x });
    } },
  ], []);
  const shown = items.filter((i) => i.label.toLowerCase().includes(q.trim().toLowerCase()));
  const pick = (i: PaletteItem | undefined) => {
    if (!i) return;
    close();
    i.run();
  };
  return (
    <Modal label="Command palette" onClose={close} className="palette">
      <input className="palette-input" value={q} placeholder="Search or jump to…" aria-label="Search or jump to…"
        role="combobox" aria-expanded="true" aria-controls="palette-list"
        aria-activedescendant={shown[active] ? `pal-${active}` : undefined}
        onChange={(e) => { setQ(e.target.value); setActive(0); }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') { e.preventDefault(); setActive((a) => Math.min(shown.length - 1, a + 1)); }
          if (e.key === 'ArrowUp') { e.preventDefault(); setActive((a) => Math.max(0, a - 1)); }
          if (e.key === 'Enter') { e.preventDefault(); pick(shown[active]); }
        }} />
      <ul id="palette-list" role="listbox" className="palette-list">
        {shown.length === 0 && <li className="muted">No matches.</li>}
        {shown.map((i, n) => (
          <li key={i.label} id={`pal-${n}`} role="option" aria-selected={n === active} className={n === active ? 'on' : ''}
            onMouseEnter={() => setActive(n)} onMouseDown={(e) => { e.preventDefault(); pick(i); }}>
            {(n === 0 || shown[n - 1].group !== i.group) && <span className="group">{i.group}</span>}
            {i.label}
          </li>
        ))}
      </ul>
      <div className="palette-foot muted small">
        <span><kbd>↑</kbd><kbd>↓</kbd> move</span><span><kbd>Enter</kbd> open</span><span><kbd>Esc</kbd> close</span>
        <span className="grow" /><span className="mono">{info.version ? `v${info.version}` : 'dev'}</span>
      </div>
    </Modal>
  );
}

export function UpdateCard() {
  const u = useStore(m.update);
  if (!u.state || u.state === 'idle') return <div className="card muted">Cuewise is up to date.</div>;
  return (
    <div className="card">
      {u.state === 'ready' ? <p>Cuewise {u.version} ready — restart to install.</p>
        : u.state === 'downloading' ? <p>Downloading {u.progress}%</p>
        : u.state === 'error' ? <p className="error">Update failed: {u.error}</p>
        : <p>Cuewise {u.version} is available.</p>}
      <UpdateButtons />
    </div>
  );
}

// The banner's "Later" goes in the same row, so its buttons wrap as one group in a narrow window.
function UpdateButtons({ children }: { children?: ReactNode }) {
  const u = useStore(m.update);
  const run = (op: 'UpdateStartDownload' | 'UpdateInstallAndRestart') => void bridge.attempt(op, [], { toast: (x) => x });
  return (
    <div className="row">
      {u.notesUrl && <button type="button" className="btn ghost small" onClick={() => openExternal(u.notesUrl)}>Release notes</button>}
      {u.state === 'ready' ? <button type="button" className="btn primary small" onClick={() => run('UpdateInstallAndRestart')}>Restart now</button>
        : u.state === 'error' ? <button type="button" className="btn small" onClick={() => run('UpdateStartDownload')}>Retry</button>
        : <button type="button" className="btn primary small" disabled={u.state === 'downloading'} onClick={() => run('UpdateStartDownload')}>Update now</button>}
      {children}
    </div>
  );
}

export function UpdateBanner() {
  const u = useStore(m.update);
  if (!upd.showBanner(u)) return null;
  return (
    <div className="update-banner" role="status">
      <span>
        {u.state === 'ready' ? `Cuewise ${u.version} ready — restart to install.`
          : u.state === 'error' ? `Update failed: ${u.error}`
          : `Cuewise ${u.version} is available.${u.state === 'downloading' ? ` ${u.progress}%` : ''}`}
      </span>
      <UpdateButtons>
        <button type="button" className="btn ghost small" onClick={() => m.update.set(upd.dismiss)}>Later</button>
      </UpdateButtons>
    </div>
  );
}

export function RequiredUpdate() {
  const u = useStore(m.update);
  if (!upd.showRequired(u)) return null;
  const run = (op: 'UpdateStartDownload' | 'UpdateInstallAndRestart') => void bridge.attempt(op, [], { toast: (x) => x });
  return (
    <Modal label="Update required" dismissable={false}>
      <h2>Update required</h2>
      <p>This version of Cuewise is no longer supported. Update to continue.</p>
      {u.state === 'error' && <p className="error">{u.error}</p>}
      <div className="row end">
        {u.state === 'ready' ? <button type="button" className="btn primary" onClick={() => run('UpdateInstallAndRestart')}>Restart now</button>
          : u.state === 'downloading' ? <button type="button" className="btn primary" disabled>Downloading {u.progress}%</button>
          : u.state === 'error' ? <button type="button" className="btn primary" onClick={() => run('UpdateStartDownload')}>Retry</button>
          : <button type="button" className="btn primary" onClick={() => run('UpdateStartDownload')}>Update now</button>}
      </div>
    </Modal>
  );
}

export function DeferredBadge() {
  const u = useStore(m.update);
  if (!upd.showDeferredBadge(u)) return null;
  return <div className="deferred-badge" role="status">Update pending — installs when the interview ends.</div>;
}

const CATEGORIES = [
  { id: 'going-well', label: 'Going well', emoji: '🙂' },
  { id: 'bug', label: 'Bug', emoji: '🐛' },
  { id: 'idea', label: 'Idea', emoji: '💡' },
] as const;

export function Feedback() {
  const [cat, setCat] = useState<string>('going-well');
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const close = () => m.ui.set((x) => ({ ...x, feedbackOpen: false }));
  const send = async () => {
    if (!text.trim() || sending) return;
    setSending(true);
    try {
      await bridge.call('SubmitFeedback', text.trim(), cat);
      m.toast('Sent — thanks for the feedback.', 'success');
      close();
    } catch (e) {
      console.warn(`[bridge] SubmitFeedback failed: ${e instanceof Error ? e.message : String(e)}`);
      m.toast('Failed to send feedback. Please try again.', 'error');
    } finally {
      setSending(false);
    }
  };
  return (
    <Modal label="Send feedback" onClose={close}>
      <h2>Send feedback</h2>
      <p className="muted small">We read every message. Anonymous unless you include contact info.</p>
      <div className="chips" role="radiogroup" aria-label="Category">
        {CATEGORIES.map((c) => (
          <button key={c.id} type="button" role="radio" aria-checked={cat === c.id} className={`chip${cat === c.id ? ' on' : ''}`}
            onClick={() => setCat(c.id)}><span aria-hidden="true">{c.emoji}</span> {c.label}</button>
        ))}
      </div>
      <textarea value={text} onChange={(e) => setText(e.target.value)} rows={5} placeholder="What did you want to tell us?"
        aria-label="What did you want to tell us?" data-autofocus />
      <div className="row end">
        <button type="button" className="btn ghost" onClick={close}>Cancel</button>
        <button type="button" className="btn primary" disabled={!text.trim() || sending} onClick={() => void send()}>
          {sending ? 'Sending…' : 'Send'}
        </button>
      </div>
    </Modal>
  );
}

export class CrashBoundary extends Component<{ children: ReactNode }, { crashed: boolean }> {
  state = { crashed: false };
  static getDerivedStateFromError() {
    return { crashed: true };
  }
  componentDidCatch(error: unknown) {
    console.error('[ui] render failed:', error);
    reportError(error);
  }
  render() {
    if (this.state.crashed) return <div className="crash" role="alert">The app crashed.</div>;
    return this.props.children;
  }
}
