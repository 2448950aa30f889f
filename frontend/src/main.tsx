import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { bridge } from './bridge';
import * as m from './model';
import { initReporting } from './reporting';
import { App } from './ui/App';
import { CrashBoundary } from './ui/Overlays';
import './styles.css';

async function boot() {
  // Reporting is set up before the first render; a missing or slow answer leaves it off.
  const cfg = await Promise.race([
    bridge.attempt('GetSentryConfig', []),
    new Promise<undefined>((r) => setTimeout(() => r(undefined), 2000)),
  ]);
  try {
    initReporting(cfg);
  } catch (e) {
    console.warn('[reporting] setup failed:', e);
  }
  m.wireEvents();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <CrashBoundary>
        <App />
      </CrashBoundary>
    </StrictMode>,
  );
  void m.loadInitial();
}

void boot();
