// The page in a real browser against the real program in browser mode: an interview in
// own-keys mode, settings that survive a restart, the keyboard shortcuts, and answers whose
// markdown carries hostile HTML.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { crowding, inside, openPage, overlap, passIntroduction, screenshot, screenshots, startProgram, useSuite } from './harness.mjs';

const QUESTION = 'How do you avoid deadlocks in a large codebase?';
const ANSWER = '**Take locks in one global order.** Keep critical sections short and never call out while holding a lock.';
const FOLLOW_UP_REPLY = 'Use a lock hierarchy checker in debug builds.';

const suite = useSuite();

async function freshProgram() {
  const home = suite.newHome();
  return { home, program: await startProgram(home) };
}

// Adds a key in Settings › Keys; its "Key saved." notice must leave the sheet's title and tabs
// readable (and is pictured in both themes when shot names a screenshot).
async function addKey(page, name, value, shot) {
  await page.getByRole('button', { name: 'Settings' }).first().click();
  await page.getByRole('tab', { name: 'Keys' }).click();
  await page.getByRole('button', { name: '+ Add Variable' }).click();
  const dialog = page.getByRole('dialog', { name: 'Edit key' });
  await dialog.getByLabel('Name').fill(name);
  await dialog.getByLabel('Value').fill(value);
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.getByText(name, { exact: true }).waitFor();
  // The newest notice: an earlier key's may still be showing.
  const toast = page.getByRole('region', { name: 'Notifications' }).getByText('Key saved.').last();
  await toast.waitFor();
  const head = await page.locator('.sheet-head').boundingBox();
  const tabs = await page.getByRole('tablist', { name: 'Settings sections' }).boundingBox();
  const box = await toast.locator('xpath=..').boundingBox();
  for (const [what, b] of [['title', head], ['tabs', tabs]])
    assert.ok(!overlap(box, b), `the notice covers the sheet's ${what}: ${JSON.stringify({ notice: box, [what]: b })}`);
  if (shot) await screenshots(page, shot);
  await page.getByRole('button', { name: 'Close settings' }).click();
}

// Keys for the stand-ins, the chat-completions provider selected, a session started.
// Speech is only scripted once the interviewer stream is open: audio before that is not heard.
async function startInterview(page, program, name) {
  await passIntroduction(page);
  await addKey(page, 'ELEVENLABS_API_KEY', 'el-test-key');
  await addKey(page, 'GROQ_API_KEY', 'gsk-test-key');
  await page.getByLabel('AI provider').selectOption('groq-api');
  await page.getByLabel('Session name').fill(name);
  await page.getByRole('button', { name: 'Start session' }).click();
  await page.getByRole('main', { name: 'Interview' }).waitFor();
  await page.getByText('Listening', { exact: true }).waitFor({ timeout: 20_000 });
  await program.waitFor('Raw message for speaker: {"message_type":"session_started"', 0, 30_000);
}

describe('overlay page against the program', () => {
  it('runs an interview: provisional then settled question, streamed answer, follow-up, history, end', async () => {
    const { program } = await freshProgram();
    const page = await openPage(suite.browser.context, program.url);
    try {
      await startInterview(page, program, 'E2E interview');
      assert.equal(await page.title(), 'Cuewise — E2E interview');
      const transcript = page.getByRole('region', { name: 'Transcript' });
      const response = page.getByRole('region', { name: 'Response' });
      await transcript.getByText('Ready when they are.').waitFor();
      await response.getByText('Standing by.').waitFor();

      program.send('pace 250');
      program.send(`answer ${JSON.stringify(ANSWER)}`);
      program.send(`say ${QUESTION}`);
      // Provisional first (with its caret), then settled; the provisional text goes away.
      const provisional = transcript.locator('.utt.provisional');
      await provisional.getByText('How do you', { exact: false }).waitFor();
      assert.equal(await provisional.locator('.caret').count(), 1);
      const settled = transcript.getByRole('listitem').filter({ hasText: QUESTION });
      await settled.waitFor({ timeout: 20_000 });
      assert.equal(await provisional.count(), 0);
      // The speaker label is upper-cased by its style; innerText reports it as shown.
      assert.match(await settled.innerText(), /Interviewer/i);

      // The answer streams with a caret and ends without one.
      await response.locator('.md .caret').waitFor({ timeout: 20_000 });
      await response.locator('.md strong', { hasText: 'Take locks in one global order.' }).waitFor();
      await response.getByText('never call out while holding a lock.').waitFor({ timeout: 20_000 });
      await response.locator('.md .caret').waitFor({ state: 'detached' });
      assert.equal(await response.getByText('From transcript').count(), 1);
      assert.equal(await page.getByRole('button', { name: 'Previous response' }).count(), 0, 'one answer: no history controls');
      await screenshot(page, 'interview-dark').then((n) => assert.ok(n > 8, `interview screenshot looks blank (${n} colours)`));
      await page.keyboard.press('Control+t');
      await page.waitForFunction(() => document.documentElement.classList.contains('light'));
      await screenshot(page, 'interview-light').then((n) => assert.ok(n > 8, `interview screenshot looks blank (${n} colours)`));
      await page.keyboard.press('Control+t');
      await page.waitForFunction(() => document.documentElement.classList.contains('dark'));

      // A follow-up: Enter alone does not send; Ctrl+Enter does.
      program.send(`answer ${JSON.stringify(FOLLOW_UP_REPLY)}`);
      const chat = page.getByLabel('Ask a follow-up question…');
      await chat.fill('Which tool would you use?');
      await chat.press('Enter');
      assert.equal(await response.getByText('Chat', { exact: true }).count(), 0, 'Enter must not send the question');
      await chat.press('Control+Enter');
      await response.getByText(FOLLOW_UP_REPLY).waitFor({ timeout: 20_000 });
      await response.getByText('Chat', { exact: true }).waitFor();
      assert.equal(await chat.inputValue(), '');

      // History: two answers; back to the first, forward to the live one.
      const position = response.getByLabel('Response position');
      await position.getByText('2 / 2').waitFor();
      await page.getByRole('button', { name: 'Previous response' }).click();
      await position.getByText('1 / 2').waitFor();
      await response.getByText('never call out while holding a lock.').waitFor();
      await response.getByText('From transcript').waitFor();
      await page.getByRole('button', { name: 'Next response' }).click();
      await position.getByText('2 / 2').waitFor();
      await response.getByText(FOLLOW_UP_REPLY).waitFor();

      // Every control of the header, the footer and the panes' bars stays in the window and clear
      // of its neighbours: at the default size, in a window as narrow as the overlay gets, and
      // there with either pane at its narrowest.
      const bars = '.iv-header, .iv-footer, .pane-head, .pane-foot, .history-nav';
      assert.deepEqual(await crowding(page, bars), [], 'at the default size');
      await page.setViewportSize({ width: 500, height: 720 });
      assert.deepEqual(await crowding(page, bars), [], 'at 500 px');
      await screenshots(page, 'interview-narrow');
      const divider = page.getByRole('separator', { name: 'Resize panes' });
      const splitTo = async (key, split) => {
        for (let i = 0; i < 30 && (await divider.getAttribute('aria-valuenow')) !== split; i++) await page.keyboard.press(key);
        assert.equal(await divider.getAttribute('aria-valuenow'), split);
      };
      await divider.focus();
      for (const [key, split] of [['ArrowLeft', '25'], ['ArrowRight', '75']]) {
        await splitTo(key, split);
        assert.deepEqual(await crowding(page, bars), [], `at 500 px with the split at ${split} %`);
      }
      await divider.blur();
      await screenshots(page, 'interview-narrow-split');
      await divider.focus();
      await splitTo('ArrowLeft', '51');
      await page.setViewportSize({ width: 1100, height: 720 });

      // A notice shown in the interview (a key saved from its Settings) sits below the header,
      // clear of its buttons, at the default size and at 500 px.
      await addKey(page, 'OPENROUTER_API_KEY', 'sk-or-test-key');
      const notice = page.getByRole('region', { name: 'Notifications' }).getByText('Key saved.').last().locator('xpath=..');
      const header = page.locator('.iv-header');
      for (const width of [1100, 500]) {
        await page.setViewportSize({ width, height: 720 });
        let boxes;
        // The notice follows a resize on the next render.
        for (let i = 0; i < 10; i++) {
          boxes = { notice: await notice.boundingBox(), header: await header.boundingBox() };
          if (!overlap(boxes.notice, boxes.header)) break;
          await page.waitForTimeout(100);
        }
        assert.ok(!overlap(boxes.notice, boxes.header), `the notice covers the interview header at ${width} px: ${JSON.stringify(boxes)}`);
      }
      await screenshots(page, 'interview-toast-narrow');
      await page.setViewportSize({ width: 1100, height: 720 });

      await page.getByRole('button', { name: 'End session' }).click();
      await page.getByRole('heading', { name: 'Ready when you are.' }).waitFor();
      assert.equal(await page.title(), 'Cuewise');
      assert.deepEqual(page.logs.filter((l) => l.startsWith('pageerror')), []);
    } finally {
      await page.close();
      await program.stop();
    }
  });

  it('keeps theme, context depth and a stored key across a restart; opacity starts full again', async () => {
    const { home, program } = await freshProgram();
    let page = await openPage(suite.browser.context, program.url);
    let restarted;
    try {
      // The sign-in card shows until the stand-in's first poll approves the code (a few seconds):
      // pictures of it in both themes.
      await page.getByRole('heading', { name: 'Sign in to Cuewise' }).waitFor({ timeout: 30_000 });
      assert.ok((await screenshot(page, 'signin-dark')) > 8, 'sign-in screenshot looks blank');
      await page.evaluate(() => document.documentElement.classList.replace('dark', 'light'));
      assert.ok((await screenshot(page, 'signin-light')) > 8, 'sign-in screenshot looks blank');
      await page.evaluate(() => document.documentElement.classList.replace('light', 'dark'));
      await passIntroduction(page);
      assert.ok(await page.evaluate(() => document.documentElement.classList.contains('dark')));
      assert.ok((await screenshot(page, 'home-dark')) > 8, 'home screenshot looks blank');
      await addKey(page, 'OPENROUTER_API_KEY', 'sk-or-secret-1234', 'settings-toast');
      // A window too narrow for the notice beside the sheet.
      await page.setViewportSize({ width: 560, height: 720 });
      await addKey(page, 'GROQ_API_KEY', 'gsk-test-key', 'settings-toast-narrow');
      await page.setViewportSize({ width: 1100, height: 720 });

      await page.getByRole('button', { name: 'Settings' }).click();
      assert.equal(await page.title(), 'Cuewise · Settings');
      // Settings opens on the tab used last (Keys, from adding the key).
      await page.getByRole('tab', { name: 'Keys', selected: true }).waitFor();
      assert.ok((await screenshot(page, 'settings-dark')) > 8, 'settings screenshot looks blank');
      await page.getByRole('tab', { name: 'Look' }).click();
      // No capture exclusion here: the switch sits beside its long hint, inside the sheet.
      await page.getByText('Not available on this desktop', { exact: false }).waitFor();
      for (const name of ['Always on top', 'Hide from screen share']) {
        const sw = page.getByRole('switch', { name });
        const [box, row] = [await sw.boundingBox(), await sw.locator('xpath=ancestor::div[@class="setting"]').boundingBox()];
        assert.ok(inside(box, row), `the ${name} switch sticks out of its row: ${JSON.stringify({ box, row })}`);
      }
      assert.ok((await screenshot(page, 'settings-look')) > 8, 'settings screenshot looks blank');
      const mark = program.mark();
      await page.getByLabel('Opacity').fill('55');
      await program.waitFor('Window opacity set to: 55%', mark);
      await page.getByRole('radio', { name: 'Light' }).click();
      await page.getByRole('tab', { name: 'Voice' }).click();
      await page.getByLabel('Context Depth').fill('7');
      await page.getByRole('tab', { name: 'Look' }).click();
      await page.getByRole('button', { name: 'Close settings' }).click();
      await page.close();
      await program.stop();

      restarted = await startProgram(home);
      page = await openPage(suite.browser.context, restarted.url);
      await page.getByRole('heading', { name: 'Ready when you are.' }).waitFor();
      await page.waitForFunction(() => document.documentElement.classList.contains('light'));
      assert.ok((await screenshot(page, 'home-light')) > 8, 'home screenshot looks blank');
      await page.getByRole('button', { name: 'Settings' }).click();
      // Opacity is not stored: every start is at full opacity.
      await page.waitForFunction(() => document.querySelector('#opacity')?.value === '100');
      assert.ok((await screenshot(page, 'settings-light')) > 8, 'settings screenshot looks blank');
      await page.getByRole('tab', { name: 'Voice' }).click();
      await page.waitForFunction(() => document.querySelector('#context-bunch')?.value === '7');
      await page.getByRole('tab', { name: 'Keys' }).click();
      await page.getByText('OPENROUTER_API_KEY', { exact: true }).waitFor();
      await page.getByText('••••••••1234').waitFor();
      assert.equal(await page.getByText('sk-or-secret-1234').count(), 0, 'the stored key is never shown');
    } finally {
      await page.close();
      await restarted?.stop();
      await program.stop();
    }
  });

  it('acts on each shortcut once per key press, and not while typing', async () => {
    const { program } = await freshProgram();
    const page = await openPage(suite.browser.context, program.url);
    try {
      await startInterview(page, program, 'Keys');
      const isDark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
      const before = await isDark();
      await page.keyboard.press('Control+t');
      await page.waitForFunction((d) => document.documentElement.classList.contains('dark') !== d, before);
      await page.waitForTimeout(300);
      assert.equal(await isDark(), !before, 'Ctrl+T toggles the theme exactly once');

      await page.keyboard.press('Control+k');
      await page.getByRole('dialog', { name: 'Command palette' }).waitFor();
      await page.keyboard.type('zzz');
      await page.getByText('No matches.').waitFor();
      await page.keyboard.press('Control+k');
      await page.getByRole('dialog', { name: 'Command palette' }).waitFor({ state: 'detached' });

      await page.keyboard.press('?');
      const sheet = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
      await sheet.waitFor();
      for (const g of ['Navigation', 'Session', 'Response', 'Window']) await sheet.getByRole('heading', { name: g }).waitFor();
      await page.keyboard.press('Escape');
      await sheet.waitFor({ state: 'detached' });
      assert.ok(await page.getByRole('main', { name: 'Interview' }).isVisible(), 'Esc closed the sheet only');

      // Typing "?" in the chat field types it.
      const chat = page.getByLabel('Ask a follow-up question…');
      await chat.click();
      await page.keyboard.type('why?');
      assert.equal(await chat.inputValue(), 'why?');
      assert.equal(await sheet.count(), 0);

      // Enter in the interview asks the program to send; Alt+S asks for a screenshot.
      await page.getByRole('heading', { name: 'Transcript' }).click();
      let mark = program.mark();
      await page.keyboard.press('Enter');
      await program.waitFor('No unprocessed entries or screenshot to send to AI', mark);
      mark = program.mark();
      await page.keyboard.press('Alt+s');
      await program.waitFor('screenshot', mark);

      // Ctrl+H hides the window (headless here: the program only records it).
      await page.keyboard.press('Control+h');

      await page.keyboard.press('Escape');
      await page.getByRole('heading', { name: 'Ready when you are.' }).waitFor();
      await page.keyboard.press('Control+k');
      await page.keyboard.type('interview');
      await page.keyboard.press('Enter');
      await page.getByRole('main', { name: 'Interview' }).waitFor();
      assert.deepEqual(page.logs.filter((l) => l.startsWith('pageerror')), []);
    } finally {
      await page.close();
      await program.stop();
    }
  });

  it('renders hostile markdown without running it, and links do not navigate the page', async () => {
    const { program } = await freshProgram();
    const page = await openPage(suite.browser.context, program.url);
    try {
      await startInterview(page, program, 'Hostile');
      const url = page.url();
      // Nothing listens on the link's address; answer it here so an opened tab shows where it went.
      await page.context().route('http://127.0.0.1:9/**', (r) => r.fulfill({ body: 'elsewhere', contentType: 'text/plain' }));
      const hostile = [
        'Here is **bold** and a [link](http://127.0.0.1:9/elsewhere).',
        '',
        '<script>window.__ran = "script"</script>',
        '<img src="x" onerror="window.__ran = \'onerror\'">',
        '<a href="javascript:window.__ran=\'js-link\'">js</a> <b onclick="window.__ran=\'click\'">clickable</b>',
      ].join('\n');
      program.send('pace 20');
      program.send(`answer ${JSON.stringify(hostile)}`);
      program.send('say Tell me about yourself.');
      const response = page.getByRole('region', { name: 'Response' });
      await response.getByRole('link', { name: 'link' }).waitFor({ timeout: 30_000 });
      await response.getByText('clickable').click();
      await response.getByText('js', { exact: true }).click();
      const popup = page.context().waitForEvent('page', { timeout: 5_000 }).catch(() => null);
      await response.getByRole('link', { name: 'link' }).click();
      await page.waitForTimeout(500);
      assert.equal(await page.evaluate(() => window.__ran), undefined, 'nothing from the answer ran');
      assert.equal(await response.locator('script, img, [onerror], [onclick]').count(), 0);
      assert.equal(page.url(), url, 'the overlay page did not navigate');
      const opened = await popup;
      if (opened) {
        await opened.waitForLoadState().catch(() => {});
        assert.match(opened.url(), /^http:\/\/127\.0\.0\.1:9\/elsewhere|^about:blank/);
        await opened.close();
      }
    } finally {
      await page.context().unroute('http://127.0.0.1:9/**');
      await page.close();
      await program.stop();
    }
  });
});
