import { useEffect } from 'react';
import { bridge } from '../bridge';
import * as m from '../model';
import { matchShortcut } from '../state/shortcuts';
import { useStore } from '../state/store';
import * as upd from '../state/update';
import { Icon, Spinner } from './common';
import { Home } from './Home';
import { Interview } from './Interview';
import { Onboarding, onboardingTitles } from './Onboarding';
import { About, DeferredBadge, Feedback, Palette, RequiredUpdate, ShortcutSheet, Toasts, UpdateBanner } from './Overlays';
import { Settings } from './Settings';
import { ReauthBanner, SignIn } from './SignIn';

function isTextField(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return !['checkbox', 'radio', 'range', 'button', 'submit'].includes(el.type);
  return (el as HTMLElement).isContentEditable === true;
}
function isControl(el: Element | null): boolean {
  return !!el && (el instanceof HTMLButtonElement || el instanceof HTMLAnchorElement || el instanceof HTMLSelectElement ||
    el instanceof HTMLInputElement || el.getAttribute('role') === 'separator');
}

// One listener for the whole page, so each key press acts once.
function useShortcuts() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const u = m.ui.get();
      const overlayOpen = u.settingsOpen || u.paletteOpen || u.shortcutsOpen || u.aboutOpen || u.feedbackOpen ||
        !!document.querySelector('[role="dialog"]');
      const active = document.activeElement;
      const action = matchShortcut(e, { view: u.view, typing: isTextField(active), onControl: isControl(active), overlayOpen,
        updateRequired: upd.showRequired(m.update.get()) });
      if (!action) return;
      e.preventDefault();
      switch (action) {
        case 'hide': void bridge.attempt('HideWindow', []); break;
        case 'toggleTheme': void m.toggleTheme(); break;
        case 'palette': m.ui.set((x) => ({ ...x, paletteOpen: !x.paletteOpen })); break;
        case 'shortcuts': m.ui.set((x) => ({ ...x, shortcutsOpen: true })); break;
        case 'home': m.ui.set((x) => ({ ...x, view: 'home' })); break;
        case 'sendToAI': void bridge.attempt('SendToAI', [], { toast: (x) => x }); break;
        case 'capture': void bridge.attempt('CaptureAndSend', [], { toast: (x) => x }); break;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

function windowTitle(a: ReturnType<typeof m.auth.get>, ob: ReturnType<typeof m.onboarding.get>, step: number,
  u: ReturnType<typeof m.ui.get>, sessionName: string): string {
  if (!a.loading && !a.signedIn) return 'Cuewise · Sign in';
  if (!ob.loading && !ob.completed) return onboardingTitles[step] ?? 'Cuewise';
  if (u.settingsOpen) return 'Cuewise · Settings';
  if (u.view === 'interview') return `Cuewise — ${sessionName}`;
  return 'Cuewise';
}

function Header() {
  const auth = useStore(m.auth);
  return (
    <header className="app-header">
      <span className="brand"><span className="mark" aria-hidden="true" />Cuewise</span>
      <span className="grow" />
      {auth.available && (
        <button type="button" className="icon-btn" aria-label="Account" title="Account"
          onClick={() => void bridge.attempt('OpenDashboardInBrowser', [], { toast: (x) => x })}><Icon name="user" /></button>
      )}
      <button type="button" className="icon-btn" aria-label="Settings" title="Settings"
        onClick={() => m.ui.set((x) => ({ ...x, settingsOpen: true }))}><Icon name="gear" /></button>
    </header>
  );
}

export function App() {
  const auth = useStore(m.auth);
  const ob = useStore(m.onboarding);
  const step = useStore(m.onboardingStepStore);
  const u = useStore(m.ui);
  const s = useStore(m.session);
  const update = useStore(m.update);
  useShortcuts();

  const title = windowTitle(auth, ob, step, u, s.name);
  useEffect(() => {
    document.title = title;
    void bridge.attempt('SetWindowTitle', [title]);
  }, [title]);

  // Signing in (again) reloads what depends on the account.
  useEffect(() => {
    if (auth.signedIn && !auth.loading) void m.loadOnboarding();
  }, [auth.signedIn, auth.loading]);

  let body;
  if (auth.loading || (auth.signedIn && !auth.justSignedIn && ob.loading)) body = <div className="center"><Spinner /></div>;
  else if (!auth.signedIn || auth.justSignedIn) body = <SignIn />;
  else if (!ob.completed) body = <Onboarding />;
  else
    body = (
      <>
        {u.view === 'home' && <Header />}
        <ReauthBanner />
        {u.view === 'home' ? <Home /> : <Interview />}
        {u.finalizing && <div className="scrim center"><div className="card">Finalizing session…</div></div>}
      </>
    );

  // While an update is required everything beneath its dialog is inert: nothing there can take
  // focus from it or be clicked, whichever sheet or dialog was open when it arrived.
  const blocked = upd.showRequired(update);
  return (
    <>
      <div className="layer" inert={blocked}>
        {body}
        <UpdateBanner />
        <DeferredBadge />
        {u.aboutOpen && <About />}
        {u.settingsOpen && <Settings />}
        {u.shortcutsOpen && <ShortcutSheet />}
        {u.paletteOpen && <Palette />}
        {u.feedbackOpen && <Feedback />}
      </div>
      <RequiredUpdate />
      <Toasts />
    </>
  );
}
