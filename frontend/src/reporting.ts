// The page's own error reporting: configured from the program, scrubbed before anything leaves,
// and silent when there is no address to send to.
import {
  BrowserClient,
  captureException,
  captureMessage,
  defaultStackParser,
  getCurrentScope,
  makeFetchTransport,
  withScope,
} from '@sentry/browser';
import type { ErrorEvent } from '@sentry/browser';
import type { SentryConfigJS } from './types';

export const REDACT =
  /bearer\s+[A-Za-z0-9._-]+|(?:access[_-]?token|refresh[_-]?token|token|password|secret|api[_-]?key|authorization|dsn)\s*[:=]\s*[^\s,"}]+|(?:transcript|cv[_-]?text|vacancy[_-]?text)\s*[:=]\s*"[^"]*"/gi;

export function redact(s: string): string {
  return s.replace(REDACT, '[REDACTED]');
}

// User directories become <HOME>, whatever the system.
export function rewriteUserPath(p: string): string {
  return p
    .replace(/\/(?:Users|home)\/[^/\\]+/g, '<HOME>')
    .replace(/[A-Za-z]:\\Users\\[^\\/]+/gi, '<HOME>');
}

export function scrub(event: ErrorEvent): ErrorEvent {
  event.breadcrumbs = [];
  if (event.message) event.message = redact(event.message);
  for (const ex of event.exception?.values ?? []) {
    if (ex.value) ex.value = redact(ex.value);
    for (const f of ex.stacktrace?.frames ?? []) {
      if (f.filename) f.filename = rewriteUserPath(f.filename);
      if (f.abs_path) f.abs_path = rewriteUserPath(f.abs_path);
      delete f.vars;
    }
  }
  if (event.request) event.request = { query_string: '<redacted-query>' };
  return event;
}

let enabled = false;
export const reportingEnabled = () => enabled;

export function initReporting(cfg: SentryConfigJS | undefined) {
  if (!cfg || !cfg.enabled || !cfg.dsn) return false;
  const client = new BrowserClient({
    dsn: cfg.dsn,
    release: cfg.release,
    environment: cfg.environment,
    maxBreadcrumbs: 0,
    integrations: [],
    transport: makeFetchTransport,
    stackParser: defaultStackParser,
    beforeSend: (e) => scrub(e),
    beforeBreadcrumb: () => null,
  });
  getCurrentScope().setClient(client);
  client.init();
  enabled = true;
  let ingest = '';
  try {
    ingest = new URL(cfg.dsn).host;
  } catch {
    /* the client refuses a bad address itself */
  }
  wrapFetch(ingest);
  window.addEventListener('error', (e) => captureException(e.error ?? e.message));
  window.addEventListener('unhandledrejection', (e) => captureException(e.reason));
  return true;
}

export function reportError(e: unknown) {
  if (enabled) captureException(e);
}

function report(cls: string, message: string, url: string, method: string) {
  let endpoint = url;
  try {
    endpoint = new URL(url, location.href).pathname;
  } catch {
    /* keep as given */
  }
  withScope((scope) => {
    scope.setTags({ component: 'api', error_class: cls, endpoint, method });
    scope.setLevel('error');
    captureMessage(redact(message));
  });
}

// Reports the page's own failed requests; the reporting service's own requests are left alone.
function wrapFetch(ingestHost: string) {
  const orig = window.fetch.bind(window);
  window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    const method = (init?.method ?? (input instanceof Request ? input.method : 'GET')).toUpperCase();
    let host = '';
    try {
      host = new URL(url, location.href).host;
    } catch {
      /* relative or odd address */
    }
    if (ingestHost && host === ingestHost) return orig(input, init);
    let res: Response;
    try {
      res = await orig(input, init);
    } catch (e) {
      report('network', `fetch failed: ${e instanceof Error ? e.message : String(e)}`, url, method);
      throw e;
    }
    const cls = res.status >= 500 ? 'server' : res.status === 401 || res.status === 403 ? 'auth' : '';
    if (cls) report(cls, `HTTP ${res.status} ${method} ${url}`, url, method);
    return res;
  };
}
