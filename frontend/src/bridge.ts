// The page's one way to the program: call(name, ...args) → promise, on(event, handler) →
// unsubscribe. The transport is chosen at load: the desktop window's script message handler,
// or the WebSocket the browser shell serves next to the page.
import type { Events, Ops } from './types';

export interface Transport {
  send(text: string): void;
}

type Handler = (...args: never[]) => void;
type Pending = { resolve: (v: unknown) => void; reject: (e: Error) => void };

export interface CallOptions {
  // Text of an error toast for a failure; a function gets the error text.
  toast?: string | ((message: string) => string);
}

export class Bridge {
  private pending = new Map<number, Pending>();
  private handlers = new Map<string, Set<Handler>>();
  private nextId = 1;
  private transport: Transport | null = null;
  private queued: string[] = [];
  private toastSink: ((text: string) => void) | null = null;

  // Until a transport is attached, calls wait in a queue.
  attach(t: Transport) {
    this.transport = t;
    for (const m of this.queued.splice(0)) t.send(m);
  }

  // Every pending call fails when the connection to the program is gone.
  disconnect(reason: string) {
    this.transport = null;
    for (const p of this.pending.values()) p.reject(new Error(reason));
    this.pending.clear();
  }

  deliver(raw: unknown) {
    const msg = (typeof raw === 'string' ? safeParse(raw) : raw) as
      | { event?: string; args?: unknown[]; id?: number; result?: unknown; error?: string }
      | null;
    if (!msg || typeof msg !== 'object') return;
    if (typeof msg.event === 'string') {
      const hs = this.handlers.get(msg.event);
      if (!hs) return;
      const args = Array.isArray(msg.args) ? msg.args : [];
      for (const h of [...hs]) {
        try {
          (h as (...a: unknown[]) => void)(...args);
        } catch (e) {
          console.error(`[bridge] handler of ${msg.event} failed:`, e);
        }
      }
      return;
    }
    if (typeof msg.id !== 'number') return;
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    if (msg.error !== undefined) p.reject(new Error(String(msg.error)));
    else p.resolve(msg.result ?? null);
  }

  call<K extends keyof Ops>(method: K, ...args: Ops[K][0]): Promise<Ops[K][1]> {
    const id = this.nextId++;
    const text = JSON.stringify({ id, method, args });
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      if (this.transport) this.transport.send(text);
      else this.queued.push(text);
    });
  }

  // A call whose failure is logged to the console (and toasted when asked) and answered with
  // undefined, so a failing or missing operation never stops the page.
  async attempt<K extends keyof Ops>(method: K, args: Ops[K][0], opts: CallOptions = {}): Promise<Ops[K][1] | undefined> {
    try {
      return await this.call(method, ...args);
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      console.warn(`[bridge] ${method} failed: ${message}`);
      if (opts.toast && this.toastSink)
        this.toastSink(typeof opts.toast === 'function' ? opts.toast(message) : opts.toast);
      return undefined;
    }
  }

  on<K extends keyof Events>(event: K, handler: (...args: Events[K]) => void): () => void {
    let hs = this.handlers.get(event);
    if (!hs) this.handlers.set(event, (hs = new Set()));
    const h = handler as unknown as Handler;
    hs.add(h);
    return () => {
      hs.delete(h);
    };
  }

  setToastSink(sink: ((text: string) => void) | null) {
    this.toastSink = sink;
  }
}

function safeParse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { bridge?: { postMessage(text: string): void } } };
    __bridgeDeliver?: (msg: unknown) => void;
  }
}

function connect(b: Bridge) {
  const handler = window.webkit?.messageHandlers?.bridge;
  if (handler) {
    window.__bridgeDeliver = (m) => b.deliver(m);
    b.attach({ send: (t) => handler.postMessage(t) });
    return;
  }
  const token = new URLSearchParams(location.search).get('token') ?? '';
  const ws = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}`);
  ws.onmessage = (e) => b.deliver(typeof e.data === 'string' ? e.data : '');
  ws.onopen = () => b.attach({ send: (t) => ws.send(t) });
  ws.onclose = () => b.disconnect('connection to the program closed');
}

export const bridge = new Bridge();
if (typeof window !== 'undefined' && typeof location !== 'undefined') connect(bridge);

// Opens a web address in the user's browser, never inside the overlay. The desktop window hands
// every new-window request for http(s) to the system browser; in browser mode it is a new tab.
export function openExternal(url: string) {
  let u: URL;
  try {
    u = new URL(url, location.href);
  } catch {
    return;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:' && u.protocol !== 'mailto:') return;
  window.open(u.href, '_blank', 'noopener,noreferrer');
}

export const SITE_URL = 'https://cuewise.app';
export const RELEASES_URL = `${SITE_URL}/releases`;
