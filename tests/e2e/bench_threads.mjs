// Thread census of the program during an interview: idle, listening on both sources, after
// 40 s of listening (workers a burst added have retired), and with an answer streaming in.
// Counts /proc/PID/task by name. The test host runs its stand-ins in the same process; their
// threads are unnamed and show under the host's own name. A measurement, not a test.
// With --pulse both sources are captured from the audio server as in the shipped program (the
// test devices of scripts/test-audio.sh), and the question is a tone played into the sink "loop".
// Usage: node tests/e2e/bench_threads.mjs [--pulse]   (CW_SETTLE_MS shortens the 40 s wait)
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { launchBrowser, openPage, startOwnKeysInterview, startProgram, tempHome } from './harness.mjs';

function census(pid) {
  const names = {};
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    const n = readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim();
    names[n] = (names[n] ?? 0) + 1;
  }
  return names;
}

const home = tempHome();
const pulse = process.argv.includes('--pulse');
if (pulse) {
  // The program runs with a home of its own: point it at this user's audio server and cookie.
  const info = execFileSync('pactl', ['info'], { encoding: 'utf8' });
  process.env.PULSE_SERVER ??= /^Server String: (.*)$/m.exec(info)?.[1];
  process.env.PULSE_COOKIE ??= `${process.env.HOME}/.config/pulse/cookie`;
}
const program = await startProgram(home, pulse ? ['--pulse-capture'] : []);

// 1.5 s of a 220 Hz tone, 16 kHz mono, played into the default test sink.
function playTone() {
  const rate = 16000, n = rate * 1.5, buf = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 220 * i) / rate)), i * 2);
  const p = spawn('pacat', ['--device=loop', '--format=s16le', '--rate=16000', '--channels=1'], { stdio: ['pipe', 'ignore', 'inherit'] });
  p.stdin.end(buf);
  return new Promise((r) => p.on('exit', r));
}
const browser = await launchBrowser();
try {
  const page = await openPage(browser.context, program.url);
  console.log('idle', JSON.stringify(census(program.proc.pid)));
  await startOwnKeysInterview(page, 'Threads');
  await program.waitFor('Raw message for speaker: {"message_type":"session_started"', 0, 30_000);
  console.log('listening', JSON.stringify(census(program.proc.pid)));
  await new Promise((r) => setTimeout(r, process.env.CW_SETTLE_MS ? Number(process.env.CW_SETTLE_MS) : 40_000));
  console.log('settled', JSON.stringify(census(program.proc.pid)));
  program.send('pace 400');
  program.send(`answer ${JSON.stringify('word '.repeat(200))}`);
  program.send('say How do you avoid deadlocks in a large codebase?');
  if (pulse) await playTone();
  await page.getByRole('region', { name: 'Response' }).locator('.md .caret').waitFor({ timeout: 30_000 });
  const c = census(program.proc.pid);
  console.log('answering', JSON.stringify(c), 'total', Object.values(c).reduce((a, b) => a + b, 0));
} catch (e) {
  console.log(program.output().slice(-4000));
  throw e;
} finally {
  await program.stop();
  await browser.close();
  rmSync(home, { recursive: true, force: true });
}
