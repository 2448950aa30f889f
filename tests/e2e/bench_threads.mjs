// Thread census of the program during an interview: idle, listening on both sources, after
// 40 s of listening (workers a burst added have retired), and with an answer streaming in.
// Counts /proc/PID/task by name. The test host runs its stand-ins in the same process; their
// threads are unnamed and show under the host's own name. A measurement, not a test.
// Usage: node tests/e2e/bench_threads.mjs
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
const program = await startProgram(home);
const browser = await launchBrowser();
try {
  const page = await openPage(browser.context, program.url);
  console.log('idle', JSON.stringify(census(program.proc.pid)));
  await startOwnKeysInterview(page, 'Threads');
  await program.waitFor('Raw message for speaker: {"message_type":"session_started"', 0, 30_000);
  console.log('listening', JSON.stringify(census(program.proc.pid)));
  await new Promise((r) => setTimeout(r, 40_000));
  console.log('settled', JSON.stringify(census(program.proc.pid)));
  program.send('pace 400');
  program.send(`answer ${JSON.stringify('word '.repeat(200))}`);
  program.send('say How do you avoid deadlocks in a large codebase?');
  await page.getByRole('region', { name: 'Response' }).locator('.md .caret').waitFor({ timeout: 30_000 });
  const c = census(program.proc.pid);
  console.log('answering', JSON.stringify(c), 'total', Object.values(c).reduce((a, b) => a + b, 0));
} finally {
  await program.stop();
  await browser.close();
  rmSync(home, { recursive: true, force: true });
}
