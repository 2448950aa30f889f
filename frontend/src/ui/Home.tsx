import { useEffect, useState } from 'react';
import { bridge } from '../bridge';
import * as m from '../model';
import { useStore } from '../state/store';
import * as upd from '../state/update';
import type { ContextDisplayInfo, PendingSessionInfo, ProviderInfo, VacancyListItem } from '../types';
import { Icon, Modal } from './common';

const weekdays = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
export function clockLabel(d: Date): string {
  const h = d.getHours() % 12 || 12;
  const mm = String(d.getMinutes()).padStart(2, '0');
  return `${weekdays[d.getDay()]} · ${h}:${mm} ${d.getHours() < 12 ? 'am' : 'pm'}`;
}

function Clock() {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const t = setInterval(() => setNow(new Date()), 15_000);
    return () => clearInterval(t);
  }, []);
  return <span className="muted">{clockLabel(now)}</span>;
}

// The variable name a provider's key is stored under, taken from its hint ("Set GROQ_API_KEY …").
export function keyNameFromHint(hint: string | undefined): string {
  return /\b([A-Z][A-Z0-9_]*_(?:KEY|TOKEN))\b/.exec(hint ?? '')?.[1] ?? '';
}

export function KeyEditor({ initialName, onClose }: { initialName: string; onClose: () => void }) {
  const [name, setName] = useState(initialName);
  const [value, setValue] = useState('');
  const [busy, setBusy] = useState(false);
  const save = async () => {
    if (!name.trim() || !value) return;
    setBusy(true);
    const r = await bridge.attempt('SetEnvVar', [name.trim(), value], { toast: (e) => `Couldn't save the key: ${e}` });
    setBusy(false);
    if (r !== undefined) {
      m.toast('Key saved.', 'success');
      void m.loadProviders();
      void m.loadSTTProviders();
      onClose();
    }
  };
  return (
    <Modal label="Edit key" onClose={onClose}>
      <h2>{initialName ? 'Set key' : 'Add variable'}</h2>
      <label className="field">
        <span>Name</span>
        <input value={name} onChange={(e) => setName(e.target.value)} readOnly={!!initialName} spellCheck={false}
          className="mono" autoComplete="off" />
      </label>
      <label className="field">
        <span>Value</span>
        <input type="password" value={value} onChange={(e) => setValue(e.target.value)} data-autofocus
          autoComplete="off" onKeyDown={(e) => { if (e.key === 'Enter') void save(); }} />
      </label>
      <div className="row end">
        <button type="button" className="btn ghost" onClick={onClose}>Cancel</button>
        <button type="button" className="btn primary" disabled={busy || !name.trim() || !value} onClick={save}>Save</button>
      </div>
    </Modal>
  );
}

function ProviderSetup() {
  const providers = useStore(m.providers);
  const stt = useStore(m.sttProviders);
  const [editing, setEditing] = useState<string | null>(null);
  const selected = providers.find((p) => p.selected);
  const sttSel = stt.find((p) => p.selected);
  return (
    <div className="setup">
      <label className="field">
        <span>AI responses</span>
        <select value={selected?.id ?? ''} aria-label="AI provider"
          onChange={(e) => void bridge.attempt('SelectProvider', [e.target.value], { toast: (x) => x }).then(m.loadProviders)}>
          {!selected && <option value="">Choose a provider</option>}
          {providers.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
        </select>
      </label>
      {selected?.needsConfig && (
        <KeyRow hint={selected.configHint ?? ''} onEdit={() => setEditing(keyNameFromHint(selected.configHint))} />
      )}
      <label className="field">
        <span>Speech-to-text</span>
        <select value={sttSel?.id ?? ''} aria-label="Speech-to-text provider"
          onChange={(e) => void bridge.attempt('SetSelectedSTTProvider', [e.target.value], { toast: (x) => x }).then(m.loadSTTProviders)}>
          {!sttSel && <option value="">Choose a provider</option>}
          {stt.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
        </select>
        <small className="muted">Used to transcribe the interview in real time.</small>
      </label>
      {sttSel?.needsConfig && (
        <KeyRow hint={sttSel.configHint} onEdit={() => setEditing(keyNameFromHint(sttSel.configHint))} />
      )}
      {editing !== null && <KeyEditor initialName={editing} onClose={() => setEditing(null)} />}
    </div>
  );
}

function KeyRow({ hint, onEdit }: { hint: string; onEdit: () => void }) {
  return (
    <div className="keyrow">
      <span className="muted">{hint || 'A key is needed.'}</span>
      <button type="button" className="btn small" onClick={onEdit}>Add key</button>
    </div>
  );
}

async function testConnection() {
  const list = (await bridge.attempt('GetProviders', [])) ?? [];
  const sel = list.find((p: ProviderInfo) => p.selected);
  if (!sel) {
    m.toast('No provider selected. Pick one in the AI provider dropdown.', 'error');
    return;
  }
  try {
    await bridge.call('TestProviderConnection', sel.id);
    m.toast('Connection ok — your key works.', 'success');
  } catch (e) {
    m.toast(`Connection failed: ${e instanceof Error ? e.message : String(e)}`, 'error');
  }
}

function VacancyPicker() {
  const [list, setList] = useState<VacancyListItem[] | null>(null);
  const [error, setError] = useState(false);
  const [active, setActive] = useState('');
  const load = async () => {
    try {
      setList((await bridge.call('GetVacancyList')) ?? []);
      setError(false);
    } catch (e) {
      console.warn(`[bridge] GetVacancyList failed: ${e instanceof Error ? e.message : String(e)}`);
      setError(true);
    }
    setActive((await bridge.attempt('GetActiveVacancyID', [])) ?? '');
  };
  useEffect(() => {
    void load();
    return bridge.on('context:updated', () => void load());
  }, []);
  const choose = async (id: string) => {
    setActive(id);
    await bridge.attempt('SetActiveVacancy', [id], { toast: (e) => `Couldn't set vacancy: ${e}` });
    await bridge.attempt('FetchContext', [], { toast: (e) => `Couldn't refresh context: ${e}` });
  };
  return (
    <label className="field">
      <span>Vacancy</span>
      {error ? <span className="error">Couldn't load vacancies.</span>
        : list === null ? <span className="muted">Loading vacancies…</span>
        : list.length === 0 ? <span className="muted">No vacancies yet — add one on the web dashboard.</span>
        : (
          <select value={active} onChange={(e) => void choose(e.target.value)}>
            <option value="">{active ? 'Clear selection' : 'Pick a vacancy'}</option>
            {list.map((v) => <option key={v.id} value={v.id}>{v.title} · {v.company}</option>)}
          </select>
        )}
    </label>
  );
}

function Materials() {
  const [info, setInfo] = useState<ContextDisplayInfo | null>(null);
  const [vacancy, setVacancy] = useState('');
  const load = async () => {
    const c = await bridge.attempt('GetContextItems', []);
    if (c !== undefined) setInfo(c);
    const id = await bridge.attempt('GetActiveVacancyID', []);
    const vs = id ? await bridge.attempt('GetVacancyList', []) : undefined;
    const v = vs?.find((x) => x.id === id);
    setVacancy(v ? `${v.title} · ${v.company}` : '');
  };
  useEffect(() => {
    void load();
    return bridge.on('context:updated', () => void load());
  }, []);
  if (!info) return null;
  const projects = info.projectNames ?? [];
  return (
    <section className="card" aria-label="Materials loaded">
      <h3>Materials loaded</h3>
      <dl className="materials">
        <dt>CV</dt><dd>{info.hasCV ? info.cvName || 'CV' : 'Not linked'}</dd>
        <dt>Vacancy</dt><dd>{vacancy || 'Not linked'}</dd>
        <dt>Projects</dt>
        <dd title={projects.join(', ')}>{projects.length === 0 ? 'Not linked' : projects.length === 1 ? projects[0] : `${projects.length} projects`}</dd>
      </dl>
      {(info.prompts ?? []).length > 0 && (
        <>
          <h3>Custom prompts</h3>
          <p className="muted small">Enabled prompts inject into every AI request.</p>
          {(info.prompts ?? []).map((p) => (
            <label key={p.id} className="check">
              <input type="checkbox" checked={p.enabled}
                onChange={async (e) => {
                  await bridge.attempt('SetContextItemEnabled', [p.id, e.target.checked], { toast: (x) => x });
                  void load();
                }} />
              {p.name}
            </label>
          ))}
        </>
      )}
    </section>
  );
}

function PendingUploads() {
  const [list, setList] = useState<PendingSessionInfo[]>([]);
  const load = async () => setList((await bridge.attempt('GetPendingSessions', [])) ?? []);
  useEffect(() => {
    void load();
    const a = bridge.on('upload:status-changed', () => void load());
    const b = bridge.on('auth:restored', () => void load());
    return () => { a(); b(); };
  }, []);
  if (list.length === 0) return null;
  return (
    <section className="card" aria-label="Pending uploads">
      <h3>Pending uploads</h3>
      <ul className="pending">
        {list.map((p) => (
          <li key={p.sessionId}>
            <div>
              <strong>{p.name || p.sessionId}</strong>
              <span className="muted small"> {p.startTime ? new Date(p.startTime).toLocaleString() : ''}</span>
              {p.lastError && <div className="error small">{p.lastError}</div>}
            </div>
            <div className="row">
              <button type="button" className="btn small" onClick={() => void bridge.attempt('RetryUpload', [p.sessionId], { toast: (x) => x }).then(load)}>Retry</button>
              <button type="button" className="btn small ghost" onClick={async () => {
                const r = await bridge.attempt('DeleteLocalSession', [p.sessionId], { toast: (x) => x });
                if (r !== undefined) setList((l) => l.filter((x) => x.sessionId !== p.sessionId));
              }}>Delete</button>
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function Home() {
  const mode = useStore(m.mode);
  const managed = mode.available && mode.effective === 'paid';
  const [name, setName] = useState('');
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    void bridge.attempt('GetNextSessionName', []).then((n) => setName((cur) => cur || (n ?? '')));
  }, []);

  const start = async () => {
    if (!name.trim() || starting) return;
    setStarting(true);
    setError('');
    try {
      if (managed) {
        try {
          await bridge.call('StartPremiumInterview');
        } catch (e) {
          setError(e instanceof Error ? e.message : String(e));
          return;
        }
      }
      const s = await bridge.attempt('StartSession', [name.trim()], { toast: (x) => `Couldn't start the session: ${x}` });
      if (s) {
        try {
          await bridge.call('StartInterviewSession');
        } catch (e) {
          const msg = e instanceof Error ? e.message : String(e);
          m.toast(msg, 'error');
        }
      }
      m.openInterview(s ?? null, name.trim());
    } finally {
      setStarting(false);
    }
  };

  return (
    <main className="home" aria-label="Home">
      <div className="heading">
        <h1>Ready when you are.</h1>
        <Clock />
      </div>
      {mode.available && (
        <div className="segmented" role="radiogroup" aria-label="Session mode">
          {([['paid', 'Managed'], ['free', 'BYO keys']] as const).map(([id, label]) => (
            <button key={id} type="button" role="radio" aria-checked={mode.preferred === id}
              className={mode.preferred === id ? 'on' : ''}
              onClick={async () => {
                m.mode.set((x) => ({ ...x, preferred: id }));
                await bridge.attempt('SetSessionMode', [id], { toast: (x) => x });
                void m.loadSessionMode();
              }}>{label}</button>
          ))}
        </div>
      )}
      <PendingUploads />
      <section className="card session" aria-label="Session">
        <label className="field">
          <span>Session</span>
          <input value={name} onChange={(e) => setName(e.target.value)} placeholder="Session name" aria-label="Session name"
            onKeyDown={(e) => { if (e.key === 'Enter') void start(); }} />
        </label>
        {managed ? <VacancyPicker /> : <ProviderSetup />}
        {error && <p className="error" role="alert">{error}</p>}
        <div className="row end">
          {!managed && <button type="button" className="btn" onClick={() => void testConnection()}>Test connection</button>}
          <button type="button" className="btn primary" disabled={!name.trim() || starting} onClick={() => void start()}>
            {starting && managed ? 'Connecting…' : 'Start session'}
          </button>
        </div>
      </section>
      {managed && <Materials />}
      <Footer />
    </main>
  );
}

function Footer() {
  const info = useStore(m.appInfo);
  const u = useStore(m.update);
  const pill = upd.pill(u);
  return (
    <footer className="home-footer">
      {pill ? (
        <button type="button" className="pill accent" onClick={() =>
          void bridge.attempt('UpdateStartDownload', [], { toast: (x) => x })}>
          <Icon name="down" size={12} /> {pill} · v{u.version}
        </button>
      ) : (
        <span className="mono muted">{info.version ? `v${info.version}` : 'dev'}</span>
      )}
      <button type="button" className="link" onClick={() => m.ui.set((x) => ({ ...x, feedbackOpen: true }))}>Send feedback</button>
    </footer>
  );
}
