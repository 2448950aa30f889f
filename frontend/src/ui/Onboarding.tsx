import { bridge } from '../bridge';
import * as m from '../model';
import { useStore } from '../state/store';

const tiles = [
  ['Hears both sides', 'Speaker + mic, in real time.'],
  ['Reads your context', 'CV, vacancy, projects.'],
  ['Stays out of sight', 'Invisible to screen-share.'],
] as const;

export const onboardingTitles = ['Cuewise · Welcome', 'Cuewise · Permissions', 'Cuewise · Ready'];

export function Onboarding() {
  const step = useStore(m.onboardingStepStore);
  const setStep = (n: number) => m.onboardingStepStore.set(n);
  return (
    <main className="onboarding" aria-label="Introduction">
      <div className="card onboarding-card">
        {step === 0 && (
          <>
            <h1>Quiet help for the hardest 45 minutes.</h1>
            <p className="muted">Cuewise listens to both voices in a call, transcribes them, and suggests answers in a window only you can see.</p>
            <ul className="tiles">
              {tiles.map(([t, d]) => <li key={t}><strong>{t}</strong><span className="muted small">{d}</span></li>)}
            </ul>
            <button type="button" className="btn primary" onClick={() => setStep(1)}>Get started</button>
          </>
        )}
        {step === 1 && (
          <>
            <h1>Two permissions, then we're set.</h1>
            <p className="muted">Cuewise needs to hear both sides of the call. Your OS will prompt at first use.</p>
            <button type="button" className="btn primary" onClick={() => setStep(2)}>Continue</button>
          </>
        )}
        {step === 2 && (
          <>
            <h1>You're ready.</h1>
            <p className="muted">Open Cuewise before your interview. Pick a vacancy, name the session, hit Start.</p>
            <button type="button" className="btn primary" onClick={async () => {
              await bridge.attempt('SetOnboardingCompleted', [true]);
              m.onboarding.set({ loading: false, completed: true });
            }}>Open Cuewise</button>
          </>
        )}
        <div className="dots" aria-label={`Step ${step + 1} of 3`}>
          {[0, 1, 2].map((i) => <span key={i} className={i === step ? 'on' : ''} />)}
        </div>
      </div>
    </main>
  );
}
