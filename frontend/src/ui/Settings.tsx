import { useEffect, useRef, useState } from 'react';
import { bridge, RELEASES_URL, openExternal } from '../bridge';
import * as m from '../model';
import { useStore } from '../state/store';
import type { EnvVarInfo, ModelInfo, WindowCapabilities } from '../types';
import { Icon, Modal, Switch } from './common';
import { KeyEditor } from './Home';
import { UpdateCard } from './Overlays';

const TABS = ['Look', 'Voice', 'Keys', 'Updates', 'Account'] as const;
type Tab = (typeof TABS)[number];

export function Settings() {
  const u = useStore(m.ui);
  const mode = useStore(m.mode);
  const auth = useStore(m.auth);
  const managed = mode.available && mode.effective === 'paid';
  const tabs = TABS.filter((t) => !(t === 'Keys' && managed) && !(t === 'Account' && !auth.available));
  const tab = (tabs as readonly string[]).includes(u.settingsTab) ? (u.settingsTab as Tab) : 'Look';
  const close = () => m.ui.set((x) => ({ ...x, settingsOpen: false }));
  return (
    <Modal label="Settings" onClose={close} className="sheet">
      <div className="sheet-head">
        <h2>Settings</h2>
        <button type="button" className="icon-btn" aria-label="Close settings" onClick={close}><Icon name="x" /></button>
      </div>
      <div className="tabs" role="tablist" aria-label="Settings sections">
        {tabs.map((t) => (
          <button key={t} type="button" role="tab" aria-selected={t === tab} className={t === tab ? 'on' : ''}
            onClick={() => m.ui.set((x) => ({ ...x, settingsTab: t }))}>{t}</button>
        ))}
      </div>
      <div className="sheet-body" role="tabpanel" aria-label={tab}>
        {tab === 'Look' && <LookTab />}
        {tab === 'Voice' && <VoiceTab />}
        {tab === 'Keys' && <KeysTab />}
        {tab === 'Updates' && <UpdatesTab />}
        {tab === 'Account' && <AccountTab />}
      </div>
    </Modal>
  );
}

function Row({ label, children, hint, htmlFor }: { label: string; children: React.ReactNode; hint?: React.ReactNode; htmlFor?: string }) {
  return (
    <div className="setting">
      <div>
        <label htmlFor={htmlFor}>{label}</label>
        {hint && <div className="muted small">{hint}</div>}
      </div>
      <div className="control">{children}</div>
    </div>
  );
}

function LookTab() {
  const theme = useStore(m.theme);
  const [opacity, setOpacity] = useState<number | null>(null);
  const [onTop, setOnTop] = useState(false);
  const [invisible, setInvisible] = useState(false);
  const [caps, setCaps] = useState<WindowCapabilities | null>(null);
  useEffect(() => {
    void bridge.attempt('GetOpacity', []).then((o) => setOpacity(Math.round((o ?? 1) * 100)));
    void bridge.attempt('GetAlwaysOnTop', []).then((v) => setOnTop(!!v));
    void bridge.attempt('GetCaptureInvisible', []).then((v) => setInvisible(!!v));
    void bridge.attempt('GetWindowCapabilities', []).then((c) => setCaps(c ?? null));
  }, []);
  const noExclusion = caps !== null && !caps.captureExclusion;
  return (
    <>
      <h3>Window</h3>
      <Row label="Opacity" htmlFor="opacity">
        <div className="slider">
          <input id="opacity" type="range" min={20} max={100} step={1} value={opacity ?? 100}
            onChange={(e) => {
              const v = Number(e.target.value);
              setOpacity(v);
              void bridge.attempt('SetOpacity', [v / 100]);
            }} />
          <span className="mono small">{opacity ?? 100}%</span>
        </div>
      </Row>
      <Row label="Always on top">
        <Switch label="Always on top" checked={onTop} onChange={async (v) => {
          setOnTop(v);
          if ((await bridge.attempt('SetAlwaysOnTop', [v], { toast: (x) => x })) === undefined) setOnTop(!v);
        }} />
      </Row>
      <Row label="Hide from screen share"
        hint={noExclusion ? 'Not available on this desktop: the window stays visible to screen capture and screen share.' : undefined}>
        <Switch label="Hide from screen share" checked={invisible} onChange={async (v) => {
          setInvisible(v);
          if ((await bridge.attempt('SetCaptureInvisible', [v], { toast: (x) => x })) === undefined) setInvisible(!v);
        }} />
      </Row>
      <h3>Theme</h3>
      <Row label="Appearance">
        <div className="segmented" role="radiogroup" aria-label="Appearance">
          {(['light', 'dark'] as const).map((t) => (
            <button key={t} type="button" role="radio" aria-checked={theme === t} className={theme === t ? 'on' : ''}
              onClick={() => void m.setTheme(t)}>{t === 'light' ? 'Light' : 'Dark'}</button>
          ))}
        </div>
      </Row>
    </>
  );
}

function VoiceTab() {
  const stt = useStore(m.sttProviders);
  const sel = stt.find((p) => p.selected);
  const [bunch, setBunch] = useState<number | null>(null);
  useEffect(() => {
    void m.loadSTTProviders();
    void bridge.attempt('GetContextBunchCount', []).then((n) => setBunch(n ?? 5));
  }, []);
  const langs = sel?.supportedLanguages ?? [];
  return (
    <>
      <h3>Transcription</h3>
      <Row label="Provider" htmlFor="stt-provider">
        <select id="stt-provider" value={sel?.id ?? ''}
          onChange={(e) => void bridge.attempt('SetSelectedSTTProvider', [e.target.value], { toast: (x) => x }).then(m.loadSTTProviders)}>
          {!sel && <option value="">Choose a provider</option>}
          {stt.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
        </select>
      </Row>
      {sel?.needsConfig && <p className="warn small">Missing key. Add it in the Keys tab or on the Home BYO panel.</p>}
      {langs.length > 0 && (
        <Row label="Language" htmlFor="stt-language">
          <select id="stt-language" value={sel?.currentLanguage ?? ''}
            onChange={(e) => void bridge.attempt('SetSTTLanguage', [e.target.value], { toast: (x) => x }).then(m.loadSTTProviders)}>
            {langs.map((l) => <option key={l.code} value={l.code}>{l.flag} {l.displayName}</option>)}
          </select>
        </Row>
      )}
      <Row label="Context Depth" htmlFor="context-bunch"
        hint={<span title="Number of conversation batches preserved for AI context. Higher values provide more context but may slow responses.">Context bunch</span>}>
        <div className="slider" title="Number of conversation batches preserved for AI context. Higher values provide more context but may slow responses.">
          <input id="context-bunch" type="range" min={0} max={10} step={1} value={bunch ?? 5}
            onChange={(e) => {
              const v = Number(e.target.value);
              setBunch(v);
              void bridge.attempt('SetContextBunchCount', [v], { toast: (x) => x });
            }} />
          <span className="mono small">{bunch ?? 5}</span>
        </div>
      </Row>
    </>
  );
}

function ModelEditor({ providerId, models, onDone }: { providerId: string; models: ModelInfo[]; onDone: () => void }) {
  const [list, setList] = useState(models.map((x) => x.id).filter(Boolean));
  const [draft, setDraft] = useState('');
  const add = () => {
    const id = draft.trim();
    if (id && !list.includes(id)) setList([...list, id]);
    setDraft('');
  };
  const save = async () => {
    const r = await bridge.attempt('SetProviderCustomModels', [providerId, list.map((id) => ({ id }))], { toast: (x) => x });
    if (r !== undefined) onDone();
  };
  return (
    <Modal label="Edit models" onClose={onDone}>
      <h2>Models</h2>
      <ul className="model-list">
        {list.map((id) => (
          <li key={id}><span className="mono">{id}</span>
            <button type="button" className="icon-btn" aria-label={`Remove ${id}`} onClick={() => setList(list.filter((x) => x !== id))}><Icon name="x" size={14} /></button>
          </li>
        ))}
      </ul>
      <div className="row">
        <input value={draft} onChange={(e) => setDraft(e.target.value)} placeholder="model id" aria-label="Model id" className="mono"
          onKeyDown={(e) => { if (e.key === 'Enter') add(); }} />
        <button type="button" className="btn" onClick={add}>Add</button>
      </div>
      <div className="row end">
        <button type="button" className="btn ghost" onClick={async () => {
          await bridge.attempt('ResetProviderModels', [providerId], { toast: (x) => x });
          onDone();
        }}>Reset to defaults</button>
        <button type="button" className="btn primary" onClick={() => void save()}>Save</button>
      </div>
    </Modal>
  );
}

function KeysTab() {
  const providers = useStore(m.providers);
  const sel = providers.find((p) => p.selected);
  const [vars, setVars] = useState<EnvVarInfo[]>([]);
  const [editing, setEditing] = useState<string | null>(null);
  const [models, setModels] = useState(false);
  const loadVars = async () => setVars((await bridge.attempt('GetEnvVars', [])) ?? []);
  useEffect(() => {
    void m.loadProviders();
    void loadVars();
  }, []);
  return (
    <>
      <h3>Provider</h3>
      {providers.length === 0 ? (
        <p className="muted">No AI providers available. Please install Claude CLI, Gemini CLI, Codex CLI, or GitHub Copilot CLI.</p>
      ) : (
        <>
          <Row label="AI provider" htmlFor="ai-provider">
            <select id="ai-provider" value={sel?.id ?? ''}
              onChange={(e) => void bridge.attempt('SelectProvider', [e.target.value], { toast: (x) => x }).then(m.loadProviders)}>
              {!sel && <option value="">Choose a provider</option>}
              {providers.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
            </select>
          </Row>
          {sel && (
            <Row label="Model" htmlFor="ai-model">
              <div className="row">
                <select id="ai-model" value={sel.model ?? ''}
                  onChange={(e) => void bridge.attempt('SetProviderModel', [sel.id, e.target.value], { toast: (x) => x }).then(m.loadProviders)}>
                  {(sel.models ?? []).map((x) => <option key={x.id} value={x.id}>{x.id || 'Default'}</option>)}
                </select>
                <button type="button" className="btn small" onClick={() => setModels(true)}>Edit</button>
              </div>
            </Row>
          )}
          {sel && models && (
            <ModelEditor providerId={sel.id} models={sel.models ?? []} onDone={() => { setModels(false); void m.loadProviders(); }} />
          )}
        </>
      )}
      <h3>Environment</h3>
      {vars.length === 0 ? <p className="muted">No environment variables set</p> : (
        <ul className="env-list">
          {vars.map((v) => (
            <li key={v.name}>
              <span className="mono">{v.name}</span>
              <span className="mono muted">{v.maskedValue}</span>
              <button type="button" className="btn small" aria-label={`Edit ${v.name}`} onClick={() => setEditing(v.name)}>Edit</button>
              <button type="button" className="btn small ghost" aria-label={`Delete ${v.name}`} onClick={async () => {
                await bridge.attempt('DeleteEnvVar', [v.name], { toast: (x) => x });
                void loadVars();
                void m.loadProviders();
                void m.loadSTTProviders();
              }}>Delete</button>
            </li>
          ))}
        </ul>
      )}
      <button type="button" className="btn" onClick={() => setEditing('')}>+ Add Variable</button>
      {editing !== null && <KeyEditor initialName={editing} onClose={() => { setEditing(null); void loadVars(); }} />}
    </>
  );
}

function UpdatesTab() {
  const info = useStore(m.appInfo);
  const u = useStore(m.update);
  return (
    <>
      <UpdateCard />
      <p>Current version: <span className="mono">{info.version || 'dev'}</span></p>
      <p>Last checked: {u.lastChecked ? new Date(u.lastChecked).toLocaleString() : 'never'}</p>
      <div className="row">
        <button type="button" className="btn" onClick={() => void bridge.attempt('UpdateCheckNow', [], { toast: (x) => x })}>Check for updates now</button>
        <button type="button" className="btn ghost" onClick={() => openExternal(RELEASES_URL)}>View release history</button>
      </div>
    </>
  );
}

function AccountTab() {
  const a = useStore(m.auth);
  const busy = useRef(false);
  return (
    <>
      <p>{a.email || 'Signed in'}</p>
      <div className="row">
        <button type="button" className="btn" onClick={() => void bridge.attempt('OpenDashboardInBrowser', [], { toast: (x) => x })}>Dashboard</button>
        <button type="button" className="btn" onClick={() => m.ui.set((x) => ({ ...x, feedbackOpen: true }))}>Feedback</button>
      </div>
      <h3>Onboarding</h3>
      <button type="button" className="btn" onClick={async () => {
        const r = await bridge.attempt('SetOnboardingCompleted', [false]);
        m.toast(r === undefined ? 'Failed to reset onboarding.' : 'Onboarding will replay on next launch.', r === undefined ? 'error' : 'success');
      }}>Re-run onboarding</button>
      <h3>Session</h3>
      <button type="button" className="btn danger" onClick={async () => {
        if (busy.current) return;
        busy.current = true;
        await bridge.attempt('Logout', [], { toast: (x) => x });
        busy.current = false;
      }}>Sign out</button>
      <p className="muted small">You can sign in again any time.</p>
    </>
  );
}
