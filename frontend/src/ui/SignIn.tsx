import { useCallback, useEffect, useRef, useState } from 'react';
import { bridge, SITE_URL } from '../bridge';
import * as m from '../model';
import { countdownText, pollDelayMs, startPolling } from '../state/signin';
import { useStore } from '../state/store';
import type { DeviceCodeInfo } from '../types';
import { copyText, Icon, Spinner } from './common';

type Phase = 'loading' | 'code' | 'waiting' | 'success' | 'error';

export function SignIn() {
  const info = useStore(m.appInfo);
  const auth = useStore(m.auth);
  const [phase, setPhase] = useState<Phase>(auth.justSignedIn ? 'success' : 'loading');
  const [code, setCode] = useState<DeviceCodeInfo | null>(null);
  const [expiresAt, setExpiresAt] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const [error, setError] = useState('');
  const started = useRef(false);

  const newCode = useCallback(async () => {
    setPhase('loading');
    setCode(null);
    try {
      const c = await bridge.call('StartDeviceAuth');
      setCode(c);
      setExpiresAt(Date.now() + (c.expiresIn > 0 ? c.expiresIn : 0) * 1000);
      setPhase('code');
    } catch (e) {
      setError(e instanceof Error ? e.message : '');
      setPhase('error');
    }
  }, []);

  useEffect(() => {
    if (started.current || auth.justSignedIn) return;
    started.current = true;
    void newCode();
  }, [newCode, auth.justSignedIn]);

  // The countdown ticks every second; polling goes on after it reaches zero.
  useEffect(() => {
    if (!code) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [code]);

  useEffect(() => {
    if (!code || (phase !== 'code' && phase !== 'waiting')) return;
    return startPolling(() => bridge.call('CheckDeviceAuth'), pollDelayMs(code.interval), () =>
      m.auth.set((a) => ({ ...a, signedIn: true, justSignedIn: true })),
    );
  }, [code, phase === 'code' || phase === 'waiting']);

  useEffect(() => {
    if (!auth.justSignedIn) return;
    setPhase('success');
    const t = setTimeout(() => m.auth.set((a) => ({ ...a, justSignedIn: false })), 1000);
    return () => clearTimeout(t);
  }, [auth.justSignedIn]);

  const remaining = expiresAt - now;
  return (
    <main className="signin" aria-label="Sign in">
      <div className="signin-card card">
        {phase === 'loading' && <Spinner />}
        {phase === 'success' && (<><h1>Signed in.</h1><p className="muted">One moment — loading your materials.</p></>)}
        {phase === 'error' && (
          <>
            <h1>Couldn't sign in.</h1>
            <p className="error">{error || 'Sign-in failed.'}</p>
            <button type="button" className="btn primary" onClick={() => void newCode()}>Try again</button>
          </>
        )}
        {phase === 'code' && code && (
          <>
            <h1>Sign in to Cuewise</h1>
            <p className="muted">Open the link below and enter this code. The app will continue automatically.</p>
            <CodeBox code={code.userCode} />
            {remaining > 0 ? (
              <>
                <button type="button" className="btn primary" onClick={async () => {
                  await bridge.attempt('OpenAuthInBrowser', [], { toast: (x) => x });
                  setPhase('waiting');
                }}>Open in browser</button>
                <p className="muted small" aria-live="off">{countdownText(remaining)}</p>
              </>
            ) : (
              <>
                <p className="warn">{countdownText(remaining)}</p>
                <button type="button" className="btn primary" onClick={() => void newCode()}>Get a new code</button>
              </>
            )}
            <button type="button" className="link" onClick={() => void newCode()}>Use a different account</button>
          </>
        )}
        {phase === 'waiting' && code && (
          <>
            <h1>Waiting for the browser…</h1>
            <p className="muted">Finish sign-in in your browser. We'll continue automatically — you can leave this window open.</p>
            <CodeBox code={code.userCode} dim />
            <div className="row">
              <button type="button" className="btn" onClick={() => void bridge.attempt('OpenAuthInBrowser', [], { toast: (x) => x })}>Open browser again</button>
              <button type="button" className="btn ghost" onClick={async () => {
                await bridge.attempt('CancelDeviceAuth', []);
                setCode(null);
                setPhase('code');
              }}>Cancel</button>
            </div>
            <p className="muted small"><span className="pulse" aria-hidden="true" /> Listening for completion</p>
          </>
        )}
        {phase === 'code' && !code && (
          <button type="button" className="btn primary" onClick={() => void newCode()}>Get a new code</button>
        )}
      </div>
      <footer className="muted small">
        <span>{SITE_URL.replace(/^https?:\/\//, '')}</span> · <span className="mono">{info.version ? `v${info.version}` : 'dev'}</span>
      </footer>
    </main>
  );
}

function CodeBox({ code, dim }: { code: string; dim?: boolean }) {
  return (
    <div className={`codebox${dim ? ' dim' : ''}`}>
      <span className="mono">{code}</span>
      <button type="button" className="icon-btn" aria-label="Copy code" onClick={async () => {
        if (await copyText(code)) m.toast('Code copied.', 'success');
      }}><Icon name="copy" size={14} /></button>
    </div>
  );
}

export function ReauthBanner() {
  const a = useStore(m.auth);
  if (!a.reauthMessage) return null;
  return (
    <div className="reauth" role="alert">
      <span>{a.reauthMessage}</span>
      <button type="button" className="btn small" onClick={() =>
        m.auth.set((x) => ({ ...x, signedIn: false, reauthMessage: '', justSignedIn: false }))}>Sign in again</button>
    </div>
  );
}
