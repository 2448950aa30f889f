// A first start as the user sees it: the device-code sign-in waiting for the approval in the
// browser, the introduction, home; and the update notices driven by signed release manifests.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { inside, openPage, overlap, passIntroduction, screenshot, screenshots, signManifest, startProgram, useSuite } from './harness.mjs';

const suite = useSuite();

// The controls (and the home footer's pill or version) that the box at b covers, outside skip.
async function covered(page, b, skip) {
  const boxes = await page.$$eval('button, a[href], input, select, textarea, .home-footer > *', (els, skip) => els
    .filter((e) => !e.closest(skip))
    .map((e) => { const r = e.getBoundingClientRect(); return { name: e.getAttribute('aria-label') || e.textContent.trim(), x: r.x, y: r.y, width: r.width, height: r.height }; })
    .filter((r) => r.width > 0 && r.height > 0), skip);
  return boxes.filter((c) => overlap(b, c));
}

async function freshProgram(args) {
  const home = suite.newHome();
  return startProgram(home, args);
}

// The program's version is 0.5.1.
function manifest(latestVersion, minSupportedVersion) {
  return {
    latestVersion,
    minSupportedVersion,
    pubDate: '2026-12-01T00:00:00Z',
    notes: 'Faster answers.',
    notesUrl: `http://127.0.0.1:9/releases#v${latestVersion}`,
    platforms: {
      'linux-amd64': { url: `http://127.0.0.1:9/cuewise-${latestVersion}.zip`, sha256: 'a'.repeat(64), size: 1234 },
      'linux-arm64': { url: `http://127.0.0.1:9/cuewise-${latestVersion}-arm64.zip`, sha256: 'b'.repeat(64), size: 1234 },
      'windows-amd64': { url: `http://127.0.0.1:9/cuewise-${latestVersion}.exe.zip`, sha256: 'c'.repeat(64), size: 1234 },
    },
  };
}

describe('first start', () => {
  it('signs in once the code is approved, then walks the three-step introduction to home', async () => {
    const program = await freshProgram(['--hold-sign-in']);
    const page = await openPage(suite.browser.context, program.url);
    try {
      await page.getByRole('heading', { name: 'Sign in to Cuewise' }).waitFor({ timeout: 30_000 });
      assert.equal(await page.title(), 'Cuewise · Sign in');
      await page.getByText('Open the link below and enter this code. The app will continue automatically.').waitFor();
      const code = (await page.locator('.codebox .mono').innerText()).trim();
      assert.match(code, /^CWTS-\d{4}$/);
      await page.getByRole('button', { name: 'Copy code' }).waitFor();
      await page.getByRole('button', { name: 'Open in browser' }).waitFor();
      assert.match(await page.getByText(/^Code expires in /).innerText(), /^Code expires in \d+ min \d\d s$/);

      // The host approves only after the page polled and heard "pending"; the next poll is seconds
      // away, so the code is still on screen.
      const mark = program.mark();
      program.send('approve');
      await program.waitFor('e2e host: sign-in approved (after a pending poll)', mark, 40_000);
      assert.equal(await page.getByRole('heading', { name: 'Sign in to Cuewise' }).count(), 1, 'signed in before the approval');
      assert.equal(await page.locator('.codebox .mono').innerText(), code);

      await page.getByRole('heading', { name: 'Signed in.' }).waitFor({ timeout: 20_000 });
      await page.getByText('One moment — loading your materials.').waitFor();

      const intro = page.getByRole('main', { name: 'Introduction' });
      await intro.getByRole('heading', { name: 'Quiet help for the hardest 45 minutes.' }).waitFor();
      assert.equal(await page.title(), 'Cuewise · Welcome');
      await intro.getByLabel('Step 1 of 3').waitFor();
      for (const tile of ['Hears both sides', 'Reads your context', 'Stays out of sight']) await intro.getByText(tile).waitFor();
      assert.ok((await screenshot(page, 'intro-welcome')) > 8, 'introduction screenshot looks blank');
      await intro.getByRole('button', { name: 'Get started' }).click();

      await intro.getByRole('heading', { name: "Two permissions, then we're set." }).waitFor();
      assert.equal(await page.title(), 'Cuewise · Permissions');
      await intro.getByLabel('Step 2 of 3').waitFor();
      await intro.getByRole('button', { name: 'Continue' }).click();

      await intro.getByRole('heading', { name: "You're ready." }).waitFor();
      assert.equal(await page.title(), 'Cuewise · Ready');
      await intro.getByLabel('Step 3 of 3').waitFor();
      await intro.getByRole('button', { name: 'Open Cuewise' }).click();

      await page.getByRole('heading', { name: 'Ready when you are.' }).waitFor();
      assert.equal(await page.title(), 'Cuewise');
      assert.equal(await intro.count(), 0);
      assert.deepEqual(page.logs.filter((l) => l.startsWith('pageerror')), []);
    } finally {
      await page.close();
      await program.stop();
    }
  });

  it('offers an optional release in the banner and requires a release below the minimum; ignores a tampered manifest', async () => {
    const program = await freshProgram();
    const page = await openPage(suite.browser.context, program.url);
    // Serves the manifest, asks for a check from Settings › Updates and waits for its outcome.
    const check = async (signed, outcome) => {
      let mark = program.mark();
      program.send(`manifest ${JSON.stringify(signed)}`);
      await program.waitFor('e2e host: serving manifest', mark);
      mark = program.mark();
      await page.getByRole('button', { name: 'Settings' }).first().click();
      await page.getByRole('tab', { name: 'Updates' }).click();
      await page.getByRole('button', { name: 'Check for updates now' }).click();
      await program.waitFor(outcome, mark);
    };
    const banner = page.locator('.update-banner');
    const required = page.getByRole('dialog', { name: 'Update required' });
    try {
      await passIntroduction(page);

      // One byte changed after signing: the check fails and the page is told nothing.
      const soft = signManifest(manifest('0.6.0', '0.5.0'));
      await check({ ...soft, body: soft.body.replace('Faster answers.', 'Faster answers!') },
        '[DEBUG] update check failed: updater: verify manifest: manifest: signature verification failed');
      await page.getByText('Cuewise is up to date.').waitFor();
      await page.getByRole('button', { name: 'Close settings' }).click();
      assert.equal(await banner.count(), 0);

      await check(soft, '[DEBUG] update check: soft (current=0.5.1 latest=0.6.0 min=0.5.0)');
      await page.getByRole('button', { name: 'Close settings' }).click();
      await banner.waitFor();
      assert.equal(await banner.getAttribute('role'), 'status');
      assert.equal(await banner.locator('span').first().innerText(), 'Cuewise 0.6.0 is available.');
      for (const b of ['Release notes', 'Update now', 'Later']) await banner.getByRole('button', { name: b, exact: true }).waitFor();
      assert.equal(await required.count(), 0);
      // The banner takes its own room: it covers neither the footer nor any control, in a
      // window of the default size or one as narrow as the overlay gets.
      await page.locator('.home-footer').waitFor();
      for (const width of [1100, 500]) {
        await page.setViewportSize({ width, height: 720 });
        const box = await banner.boundingBox();
        assert.ok(inside(box, { x: 0, y: 0, width, height: 720 }), `the banner leaves the ${width} px window: ${JSON.stringify(box)}`);
        assert.deepEqual(await covered(page, box, '.update-banner'), [], `the banner covers these at ${width} px`);
        await screenshots(page, width === 1100 ? 'update-banner' : 'update-banner-narrow');
      }
      await page.setViewportSize({ width: 1100, height: 720 });
      await banner.getByRole('button', { name: 'Later' }).click();
      await banner.waitFor({ state: 'detached' });

      // Below the minimum supported version: the dialog that cannot be dismissed. It arrives while
      // Settings is open and comes above the sheet, with the focus, which stays in it.
      await check(signManifest(manifest('0.6.0', '0.6.0')), '[DEBUG] update check: hard (current=0.5.1 latest=0.6.0 min=0.6.0)');
      await required.waitFor();
      const update = required.getByRole('button', { name: 'Update now' });
      const [dialogBox, buttonBox, sheetBox] = [await required.boundingBox(), await update.boundingBox(), await page.locator('.sheet').boundingBox()];
      assert.ok(overlap(dialogBox, sheetBox), 'the dialog and the sheet share some of the window, or the test shows nothing');
      // The button's centre and the middle of each edge of the dialog, just inside it.
      const [cx, cy, inset] = [dialogBox.x + dialogBox.width / 2, dialogBox.y + dialogBox.height / 2, 3];
      const points = [[buttonBox.x + buttonBox.width / 2, buttonBox.y + buttonBox.height / 2],
        [dialogBox.x + inset, cy], [dialogBox.x + dialogBox.width - inset, cy], [cx, dialogBox.y + inset], [cx, dialogBox.y + dialogBox.height - inset]];
      const onTop = await page.evaluate((ps) => ps.map(([x, y]) => {
        const e = document.elementFromPoint(x, y);
        return e?.closest('[role="dialog"]')?.getAttribute('aria-label') ?? e?.className ?? null;
      }), points);
      assert.deepEqual(onTop, points.map(() => 'Update required'), `what is on top at ${JSON.stringify(points)}`);
      const focusInDialog = () => page.evaluate(() => !!document.activeElement?.closest('[aria-label="Update required"]'));
      assert.ok(await focusInDialog(), 'the required update took the focus');
      for (const key of ['Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        assert.ok(await focusInDialog(), `the focus left the required update on ${key}`);
      }
      // Shortcuts do nothing beneath it: Ctrl+K opens no palette there, nor does Ctrl+T switch the theme.
      const theme = () => page.evaluate(() => document.documentElement.className);
      const themeBefore = await theme();
      for (const key of ['Control+k', 'Control+t']) await page.keyboard.press(key);
      await page.waitForTimeout(300);
      assert.equal(await page.locator('.palette').count(), 0, 'Ctrl+K opened the palette beneath the required update');
      assert.equal(await theme(), themeBefore, 'Ctrl+T switched the theme beneath the required update');
      assert.ok(await focusInDialog(), 'the focus left the required update on Ctrl+K');
      await required.getByRole('heading', { name: 'Update required' }).waitFor();
      await required.getByText('This version of Cuewise is no longer supported. Update to continue.', { exact: true }).waitFor();
      await required.getByRole('button', { name: 'Update now' }).waitFor();
      assert.equal(await banner.count(), 0, 'a required update shows no banner');
      await screenshots(page, 'update-required');
      await page.keyboard.press('Escape');
      await page.waitForTimeout(200);
      assert.equal(await required.count(), 1, 'Esc does not dismiss the required update');
      assert.deepEqual(page.logs.filter((l) => l.startsWith('pageerror')), []);
    } finally {
      await page.close();
      await program.stop();
    }
  });
});
