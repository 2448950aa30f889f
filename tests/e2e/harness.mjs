// Shared pieces of the browser suite: the program in browser mode (the test build with scripted
// audio and local stand-ins), Debian's chromium driven by playwright-core, and screenshot checks.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { inflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';

export const HOST = resolve(process.env.CW_E2E_HOST ?? 'build/asan/tests/e2e/cuewise_e2e_host');
export const OUT = resolve(process.env.CW_E2E_OUT ?? 'build/asan/e2e');
// The private half of the release key the host trusts (made for this build tree by CMake).
export const UPDATE_KEY = resolve(process.env.CW_E2E_UPDATE_KEY ?? join(dirname(HOST), 'update-key/release-private.pem'));
const SIGN_MANIFEST = fileURLToPath(new URL('../../tools/sign-manifest/sign-manifest.mjs', import.meta.url));

export function tempHome() {
  return mkdtempSync(join(tmpdir(), 'cuewise-e2e-home-'));
}

// For a test file: one browser, and homes for its programs that are removed after the file.
export function useSuite() {
  const suite = {
    browser: null,
    homes: [],
    newHome() {
      const h = tempHome();
      suite.homes.push(h);
      return h;
    },
  };
  before(async () => { suite.browser = await launchBrowser(); });
  after(async () => {
    await suite.browser?.close();
    for (const h of suite.homes) rmSync(h, { recursive: true, force: true });
  });
  return suite;
}

// Starts the program with HOME set to home; resolves once it prints the page's address.
export async function startProgram(home, args = []) {
  const env = { ...process.env, HOME: home, XDG_CACHE_HOME: join(home, '.cache'), XDG_DATA_HOME: join(home, '.local/share') };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  env.ASAN_OPTIONS = env.ASAN_OPTIONS ?? 'detect_leaks=0';
  const proc = spawn(HOST, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  const waiters = [];
  const onData = (d) => {
    out += d.toString();
    for (const w of [...waiters]) if (out.includes(w.text, w.from)) { waiters.splice(waiters.indexOf(w), 1); clearTimeout(w.timer); w.resolve(); }
  };
  proc.stdout.on('data', onData);
  proc.stderr.on('data', onData);
  const exited = new Promise((r) => proc.on('exit', (code, sig) => r({ code, sig })));
  // A program that ended prints nothing more: its waits fail at once, with what it printed.
  proc.on('close', (code, sig) => {
    for (const w of waiters.splice(0)) {
      clearTimeout(w.timer);
      w.reject(new Error(`program ended (${sig ?? code}) before printing ${JSON.stringify(w.text)}\n${out.slice(-3000)}`));
    }
  });
  const program = {
    proc,
    output: () => out,
    mark: () => out.length,
    // Resolves when text appears in the output after position from (bounded).
    waitFor(text, from = 0, ms = 20_000) {
      if (out.includes(text, from)) return Promise.resolve();
      return new Promise((res, rej) => {
        const w = { text, from, resolve: res, reject: rej };
        waiters.push(w);
        // Cleared once the text arrives, so no bound outlives its wait and holds the suite open.
        w.timer = setTimeout(() => { const i = waiters.indexOf(w); if (i >= 0) { waiters.splice(i, 1); rej(new Error(`program never printed ${JSON.stringify(text)}\n${out.slice(-3000)}`)); } }, ms);
      });
    },
    send(line) { proc.stdin.write(line + '\n'); },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.stdin.end('quit\n');
      const t = setTimeout(() => proc.kill('SIGKILL'), 15_000);
      await exited;
      clearTimeout(t);
    },
    url: '',
  };
  await program.waitFor('[BRIDGE] UI available at ', 0, 60_000);
  await program.waitFor('\n', out.indexOf('[BRIDGE] UI available at '));
  program.url = /\[BRIDGE\] UI available at (\S+)/.exec(out)[1];
  return program;
}

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'cuewise-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1100, height: 720 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page and collects what it logs, so a failure shows the page's own view.
export async function openPage(context, url) {
  const page = await context.newPage();
  const logs = [];
  page.on('console', (m) => logs.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => logs.push(`pageerror: ${e.message}`));
  await page.goto(url);
  page.logs = logs;
  return page;
}

// Waits out the sign-in (the backend stand-in approves the code by itself) and clicks through
// the first-launch introduction when it shows.
export async function passIntroduction(page) {
  const start = page.getByRole('button', { name: 'Get started' });
  const home = page.getByRole('heading', { name: 'Ready when you are.' });
  await start.or(home).first().waitFor({ timeout: 60_000 });
  if (await home.isVisible()) return;
  await start.click();
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByRole('button', { name: 'Open Cuewise' }).click();
  await home.waitFor();
}

// A release manifest signed as releases are, with the release tool and the host's test key:
// {body, sig} as the host's "manifest" command takes them.
// Own-keys interview for the benchmarks: keys for both stand-ins, the chat-completions provider,
// a session started and listening.
export async function startOwnKeysInterview(page, name) {
  await passIntroduction(page);
  await page.getByRole('button', { name: 'Settings' }).first().click();
  await page.getByRole('tab', { name: 'Keys' }).click();
  for (const [key, value] of [['ELEVENLABS_API_KEY', 'el'], ['GROQ_API_KEY', 'gsk']]) {
    await page.getByRole('button', { name: '+ Add Variable' }).click();
    await page.getByRole('dialog', { name: 'Edit key' }).getByLabel('Name').fill(key);
    await page.getByRole('dialog', { name: 'Edit key' }).getByLabel('Value').fill(value);
    await page.getByRole('dialog', { name: 'Edit key' }).getByRole('button', { name: 'Save' }).click();
    await page.getByText(key, { exact: true }).waitFor();
  }
  await page.getByRole('button', { name: 'Close settings' }).click();
  await page.getByLabel('AI provider').selectOption('groq-api');
  await page.getByLabel('Session name').fill(name);
  await page.getByRole('button', { name: 'Start session' }).click();
  await page.getByText('Listening', { exact: true }).waitFor({ timeout: 20_000 });
}

export function signManifest(manifest) {
  const dir = mkdtempSync(join(tmpdir(), 'cuewise-e2e-manifest-'));
  try {
    const file = join(dir, 'manifest.json');
    writeFileSync(file, JSON.stringify(manifest, null, 2) + '\n');
    execFileSync(process.execPath, [SIGN_MANIFEST, '--key', UPDATE_KEY, file], { stdio: ['ignore', 'ignore', 'pipe'] });
    return { body: readFileSync(file, 'utf8'), sig: readFileSync(`${file}.sig`, 'utf8') };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
export const inside = (a, b) => a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width && a.y + a.height <= b.y + b.height;

// What is wrong with the layout of the bars matching selector: a visible child that is not fully
// inside its bar and the window, or that overlaps a neighbour in the same bar. Empty when fine.
export async function crowding(page, selector) {
  const { width, height } = page.viewportSize();
  const view = { x: 0, y: 0, width, height };
  const bars = await page.$$eval(selector, (els) => els.map((el) => {
    const box = (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; };
    return { bar: { name: el.className, ...box(el) }, items: [...el.children]
      .map((c) => ({ name: c.getAttribute('aria-label') || c.textContent.trim().slice(0, 30) || c.className, ...box(c) }))
      .filter((b) => b.width > 0 && b.height > 0) };
  }));
  const faults = [];
  for (const { bar, items } of bars) {
    items.forEach((b, i) => {
      if (!inside(b, view)) faults.push(`"${b.name}" is not fully in the ${width}×${height} window: ${JSON.stringify(b)}`);
      else if (!inside(b, bar)) faults.push(`"${b.name}" sticks out of its bar: ${JSON.stringify({ item: b, bar })}`);
      for (const o of items.slice(i + 1)) if (overlap(b, o)) faults.push(`"${b.name}" overlaps "${o.name}": ${JSON.stringify([b, o])}`);
    });
  }
  return faults;
}

// Writes a screenshot to the build directory and returns how many distinct colours it holds.
export async function screenshot(page, name) {
  mkdirSync(OUT, { recursive: true });
  const buf = await page.screenshot({ type: 'png' });
  writeFileSync(join(OUT, `${name}.png`), buf);
  return distinctColours(buf);
}

// Pictures the page as it is (the dark theme) as name, and in the light theme as name-light;
// fails on a picture that looks blank.
export async function screenshots(page, name) {
  const dark = await screenshot(page, name);
  await page.evaluate(() => document.documentElement.classList.replace('dark', 'light'));
  const light = await screenshot(page, `${name}-light`);
  await page.evaluate(() => document.documentElement.classList.replace('light', 'dark'));
  if (dark <= 8 || light <= 8) throw new Error(`${name} screenshots look blank (${dark} and ${light} colours)`);
}

// A small PNG reader (8-bit RGB/RGBA, the kind chromium writes): counts distinct colours.
export function distinctColours(png) {
  let pos = 8;
  let width = 0, height = 0, type = 0;
  const idat = [];
  while (pos < png.length) {
    const len = png.readUInt32BE(pos);
    const kind = png.toString('latin1', pos + 4, pos + 8);
    const data = png.subarray(pos + 8, pos + 8 + len);
    if (kind === 'IHDR') { width = data.readUInt32BE(0); height = data.readUInt32BE(4); type = data[9]; }
    if (kind === 'IDAT') idat.push(data);
    pos += 12 + len;
  }
  const bpp = type === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  const prev = Buffer.alloc(stride);
  const row = Buffer.alloc(stride);
  const colours = new Set();
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? row[x - bpp] : 0, b = prev[x], c = x >= bpp ? prev[x - bpp] : 0;
      let v = line[x];
      if (f === 1) v += a;
      else if (f === 2) v += b;
      else if (f === 3) v += (a + b) >> 1;
      else if (f === 4) { const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c); v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c; }
      row[x] = v & 0xff;
    }
    for (let x = 0; x < stride; x += bpp * 7) colours.add((row[x] << 16) | (row[x + 1] << 8) | row[x + 2]);
    row.copy(prev);
  }
  return colours.size;
}
