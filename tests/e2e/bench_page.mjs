// Main-thread load of the page during a scripted interview: 60 s with both sources sending
// levels at their real rate (one event per 20 ms block per source), a question every 12 s and
// its streamed answer. Prints the busy share of the main thread (Chromium's own task time); a
// measurement, not a test. Usage: node tests/e2e/bench_page.mjs [seconds]
import { rmSync } from 'node:fs';
import { launchBrowser, openPage, startOwnKeysInterview, startProgram, tempHome } from './harness.mjs';

const seconds = Number(process.argv[2] ?? 60);
const home = tempHome();
const program = await startProgram(home);
const browser = await launchBrowser();
try {
  const page = await openPage(browser.context, program.url);
  await startOwnKeysInterview(page, 'Bench');

  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  // Counts the level events the page receives, to show their rate.
  await cdp.send('Network.enable');
  let levelEvents = 0;
  cdp.on('Network.webSocketFrameReceived', (e) => { if (e.response.payloadData.includes('"volume:')) levelEvents++; });
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const start = await metric();
  const t0 = Date.now();
  let asked = 0;
  const answer = '**Short answer.** ' + 'Point one, point two, point three. '.repeat(6) + '\n\n- first\n- second\n- third';
  const timer = setInterval(() => {
    program.send(`answer ${JSON.stringify(answer)}`);
    program.send(`say Question number ${++asked} about concurrency and design?`);
  }, 12_000);
  program.send('pace 60');
  await new Promise((r) => setTimeout(r, seconds * 1000));
  clearInterval(timer);
  const end = await metric();
  const wall = (Date.now() - t0) / 1000;
  const busy = end.TaskDuration - start.TaskDuration;
  const settled = await page.locator('.utts li').count();
  console.log(JSON.stringify({
    seconds: Math.round(wall),
    mainThreadBusyPct: Math.round((busy / wall) * 1000) / 10,
    scriptMs: Math.round((end.ScriptDuration - start.ScriptDuration) * 1000),
    layoutMs: Math.round((end.LayoutDuration - start.LayoutDuration) * 1000),
    styleMs: Math.round((end.RecalcStyleDuration - start.RecalcStyleDuration) * 1000),
    questionsAsked: asked,
    settledEntries: settled,
    levelEventsPerSecond: Math.round(levelEvents / wall),
  }));
  await page.close();
} finally {
  await browser.close();
  await program.stop();
  rmSync(home, { recursive: true, force: true });
}
