import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { bridge, openExternal } from '../bridge';
import { renderMarkdown } from '../markdown';
import * as m from '../model';
import * as hist from '../state/history';
import { statusPill } from '../state/pill';
import { useStore } from '../state/store';
import { elapsedLabel, mmss, type TranscriptEntry } from '../state/transcript';
import { Icon } from './common';

const SPLIT_KEY = 'cuewise:interview-split';

export function readSplit(): number {
  const v = Number(localStorage.getItem(SPLIT_KEY));
  return Number.isFinite(v) && v >= 25 && v <= 75 ? v : 50;
}

function Elapsed({ start }: { start: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  // No session start yet (the view opened from the palette): nothing has elapsed.
  const secs = start > 0 ? Math.max(0, (now - start) / 1000) : 0;
  return <span className="mono elapsed" aria-label="Elapsed time">{mmss(secs)}</span>;
}

export function Interview() {
  const s = useStore(m.session);
  const [split, setSplit] = useState(readSplit);
  const bodyRef = useRef<HTMLDivElement>(null);

  const drag = (e: React.PointerEvent) => {
    const body = bodyRef.current;
    if (!body) return;
    e.preventDefault();
    const rect = body.getBoundingClientRect();
    let last = split;
    const move = (ev: PointerEvent) => {
      last = Math.min(75, Math.max(25, ((ev.clientX - rect.left) / rect.width) * 100));
      setSplit(last);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      localStorage.setItem(SPLIT_KEY, String(Math.round(last * 10) / 10));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const nudge = (d: number) => {
    const v = Math.min(75, Math.max(25, split + d));
    setSplit(v);
    localStorage.setItem(SPLIT_KEY, String(v));
  };

  return (
    <main className="interview" aria-label="Interview">
      <header className="iv-header">
        <span className="rec-dot" aria-label="Recording" />
        <h1 className="session-name">{s.name}</h1>
        <Elapsed start={s.startTime} />
        <span className="grow" />
        <button type="button" className="icon-btn" aria-label="Capture screenshot" title="Capture screenshot"
          onClick={() => void bridge.attempt('CaptureAndSend', [], { toast: (x) => x })}>
          <Icon name="camera" />
        </button>
        <button type="button" className="icon-btn" aria-label="Settings" title="Settings"
          onClick={() => m.ui.set((u) => ({ ...u, settingsOpen: true }))}>
          <Icon name="gear" />
        </button>
      </header>
      <div className="panes" ref={bodyRef} style={{ gridTemplateColumns: `${split}fr 6px ${100 - split}fr` }}>
        <TranscriptPane start={s.startTime} />
        <div className="divider" role="separator" aria-orientation="vertical" aria-label="Resize panes" tabIndex={0}
          aria-valuenow={Math.round(split)} aria-valuemin={25} aria-valuemax={75} onPointerDown={drag}
          onKeyDown={(e) => {
            if (e.key === 'ArrowLeft') nudge(-2);
            if (e.key === 'ArrowRight') nudge(2);
          }} />
        <ResponsePane />
      </div>
      <FooterBar />
    </main>
  );
}

function StatusPill() {
  const a = useStore(m.answer);
  const c = useStore(m.chat);
  const src = useStore(m.sources);
  const text = statusPill({
    answerStreaming: a.streaming,
    chatStreaming: c.streaming,
    interviewerSpeaking: src.speakerSpeaking,
    meSpeaking: src.micSpeaking,
    speakerOn: src.speaker,
    micOn: src.mic,
  });
  const cls = text === 'Sending to AI' ? 'busy' : text === 'Idle' ? 'idle' : text === 'Listening' ? 'listen' : 'talk';
  return <span className={`status-pill ${cls}`}>{text}</span>;
}

const Utterance = memo(function Utterance({ e, start, gap }: { e: TranscriptEntry; start: number; gap: boolean }) {
  const who = e.speaker === 'Interviewer' ? 'interviewer' : 'me';
  return (
    <li className={`utt ${who}${gap ? ' gap' : ''}${e.processed ? ' processed' : ''}`}>
      <div className="utt-head">
        <span className="who">{e.speaker === 'Interviewer' ? 'Interviewer' : 'You'}</span>
        <span className="mono muted small">{elapsedLabel(e.audioStartMs, start)}</span>
      </div>
      <p>{e.text}</p>
    </li>
  );
});

function TranscriptPane({ start }: { start: number }) {
  const t = useStore(m.transcript);
  const listRef = useRef<HTMLDivElement>(null);
  const [follow, setFollow] = useState(true);
  const followRef = useRef(true);

  useLayoutEffect(() => {
    const el = listRef.current;
    if (el && followRef.current) el.scrollTop = el.scrollHeight;
  }, [t]);

  const onScroll = () => {
    const el = listRef.current;
    if (!el) return;
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight <= 12;
    if (atBottom !== followRef.current) {
      followRef.current = atBottom;
      setFollow(atBottom);
    }
  };
  const jump = () => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
    followRef.current = true;
    setFollow(true);
  };
  const empty = t.entries.length === 0 && !t.provisional.Interviewer && !t.provisional.Me;

  return (
    <section className="pane transcript" aria-label="Transcript">
      <div className="pane-head">
        <h2>Transcript</h2>
        <StatusPill />
      </div>
      <div className="pane-body" ref={listRef} onScroll={onScroll}>
        {empty ? (
          <div className="empty">
            <strong>Ready when they are.</strong>
            <p className="muted">Auto-detection of speakers is running. The first thing they say will appear here — provisional first, then settled.</p>
          </div>
        ) : (
          <>
            {/* Only settled entries are announced; provisional text changes too often to read aloud. */}
            <ol className="utts" aria-live="polite" aria-relevant="additions">
              {t.entries.map((e, i) => (
                <Utterance key={e.id} e={e} start={start} gap={i > 0 && t.entries[i - 1].speaker !== e.speaker} />
              ))}
            </ol>
            <div aria-hidden="true">
              {(['Interviewer', 'Me'] as const).map((sp) =>
                t.provisional[sp] ? (
                  <div key={sp} className={`utt provisional ${sp === 'Interviewer' ? 'interviewer' : 'me'}`}>
                    <div className="utt-head"><span className="who">{sp === 'Interviewer' ? 'Interviewer' : 'You'}</span></div>
                    <p>{t.provisional[sp]!.text}<span className="caret" /></p>
                  </div>
                ) : null,
              )}
            </div>
          </>
        )}
      </div>
      {!follow && (
        <button type="button" className="btn small jump" onClick={jump}>
          <Icon name="down" size={12} /> Jump to latest
        </button>
      )}
    </section>
  );
}

function Markdown({ text, caret }: { text: string; caret: boolean }) {
  const html = useMemo(() => renderMarkdown(text, caret), [text, caret]);
  return (
    <div className="md" dangerouslySetInnerHTML={{ __html: html }}
      onClick={(e) => {
        const a = (e.target as HTMLElement).closest('a');
        if (!a) return;
        e.preventDefault();
        const href = a.getAttribute('href');
        if (href && !href.startsWith('#')) openExternal(href);
      }} />
  );
}

function ResponsePane() {
  const a = useStore(m.answer);
  const c = useStore(m.chat);
  const nav = useStore(m.history);
  const viewed = useStore(m.viewedEntry);
  const busy = a.streaming || c.streaming;

  let text: string;
  let streaming = false;
  let error = '';
  let source: 'From transcript' | 'Chat';
  if (nav.viewing) {
    text = viewed?.response ?? '';
    source = viewed?.type === 'chat' ? 'Chat' : 'From transcript';
  } else if (a.source === 'chat') {
    text = c.text;
    streaming = c.streaming;
    error = c.error;
    source = 'Chat';
  } else {
    text = a.text;
    streaming = a.streaming;
    error = a.error;
    source = 'From transcript';
  }

  return (
    <section className="pane response" aria-label="Response">
      <div className="pane-head">
        <h2>Response</h2>
        <button type="button" className="btn small" title="Send conversation to AI now" disabled={busy}
          onClick={() => void bridge.attempt('SendToAI', [], { toast: (x) => x })}>
          <Icon name="sparkle" size={12} /> Send to AI
        </button>
      </div>
      <div className="pane-body" aria-live="polite" aria-busy={streaming}>
        {error ? (
          <p className="error" role="alert">{error}</p>
        ) : text || streaming ? (
          <Markdown text={text} caret={streaming} />
        ) : (
          <div className="empty">
            <strong>Standing by.</strong>
            <p className="muted">Suggested talking points stream here once the interviewer finishes their question.</p>
          </div>
        )}
      </div>
      <div className="pane-foot">
        <span className="muted small">{source}</span>
        {hist.showControls(nav) && (
          <span className="history-nav">
            <button type="button" className="icon-btn" aria-label="Previous response" title="Previous response"
              disabled={!hist.canPrev(nav)} onClick={() => void m.browse('prev')}><Icon name="left" size={14} /></button>
            <span className="mono small" aria-label="Response position">{hist.position(nav)} / {nav.count}</span>
            <button type="button" className="icon-btn" aria-label="Next response" title="Next response"
              disabled={!hist.canNext(nav)} onClick={() => void m.browse('next')}><Icon name="right" size={14} /></button>
          </span>
        )}
      </div>
      <ChatLine busy={busy} />
    </section>
  );
}

function ChatLine({ busy }: { busy: boolean }) {
  const [q, setQ] = useState('');
  const send = () => {
    const text = q.trim();
    if (!text || busy || m.chat.get().streaming) return;
    // Marked as streaming at once, so a second press before "chat:start" arrives is ignored.
    m.chat.set((c) => ({ ...c, streaming: true, error: '' }));
    setQ('');
    const starts = m.chatStartCount();
    void bridge.attempt('SendChatMessage', [text], { toast: (x) => x }).then((r) => {
      if (r === undefined || m.chatStartCount() === starts) m.chat.set((c) => ({ ...c, streaming: false }));
    });
  };
  return (
    <div className="chatline">
      <textarea value={q} rows={1} placeholder="Ask a follow-up question…" aria-label="Ask a follow-up question…"
        onChange={(e) => setQ(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && e.ctrlKey) {
            e.preventDefault();
            if (!e.repeat) send();
          }
        }} />
      <button type="button" className="icon-btn primary" aria-label="Send question" title="Send question"
        disabled={!q.trim() || busy} onClick={send}><Icon name="send" /></button>
    </div>
  );
}

// The level bar is written straight to the DOM, ten times a second at most: levels arrive ~50
// times a second per source, and repainting for each would keep the page busy for nothing.
const LEVEL_PAINT_MS = 100;
function LevelBar({ source }: { source: 'speaker' | 'mic' }) {
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let shown = -1;
    const paint = () => {
      timer = null;
      const v = Math.round(Math.max(0, Math.min(100, m.levels.get()[source] * 100)) / 5) * 5;
      if (v !== shown && ref.current) {
        shown = v;
        ref.current.style.transform = `scaleX(${v / 100})`;
      }
    };
    const unsub = m.levels.subscribe(() => {
      if (timer === null) timer = setTimeout(paint, LEVEL_PAINT_MS);
    });
    return () => {
      unsub();
      if (timer !== null) clearTimeout(timer);
    };
  }, [source]);
  return <span className="level" aria-hidden="true"><span ref={ref} className="level-fill" /></span>;
}

function SourceToggle({ source, label }: { source: 'speaker' | 'mic'; label: string }) {
  const src = useStore(m.sources);
  const on = src[source];
  return (
    <button type="button" className={`src-toggle${on ? ' on' : ''}`} aria-pressed={on} aria-label={label}
      onClick={async () => {
        const r = await bridge.attempt('SetSourceActive', [source, !on], { toast: (x) => x });
        if (r) m.sources.set((s) => ({ ...s, speaker: !!r.speaker, mic: !!r.mic }));
      }}>
      <Icon name={source === 'speaker' ? 'speaker' : 'mic'} size={14} />
      <span>{label}</span>
      <span className="small muted">{on ? 'On' : 'Off'}</span>
      {on && <LevelBar source={source} />}
    </button>
  );
}

function LanguageMenu() {
  const stt = useStore(m.sttProviders);
  const sel = stt.find((p) => p.selected);
  if (!sel?.supportsLanguage || !(sel.supportedLanguages ?? []).length) return null;
  return (
    <select className="lang" aria-label="Transcription language" value={sel.currentLanguage}
      onChange={(e) => void bridge.attempt('SetSTTLanguage', [e.target.value], { toast: (x) => x }).then(m.loadSTTProviders)}>
      {(sel.supportedLanguages ?? []).map((l) => <option key={l.code} value={l.code}>{l.displayName}</option>)}
    </select>
  );
}

function FooterBar() {
  return (
    <footer className="iv-footer">
      <SourceToggle source="speaker" label="Speaker" />
      <SourceToggle source="mic" label="Mic" />
      <LanguageMenu />
      <span className="grow" />
      <button type="button" className="btn danger" onClick={() => void m.endSession()}>End session</button>
    </footer>
  );
}
