// Drives the built program and headless Chromium for the end-to-end tests: a program on a free
// loopback port with HOME in a temporary directory and the generated test models, media made
// with ffmpeg, and pages in a fresh browser profile.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);

export const REPO = path.resolve(import.meta.dirname, '../../..');
export const BUILD = path.resolve(process.env.LARKMOOR_BUILD_DIR ?? path.join(REPO, 'build'));
export const SCREENSHOTS = path.join(BUILD, 'screenshots');
export const MODELS = path.join(BUILD, 'testdata', 'fastembed_cache');
const MODEL_SLUGS = ['models--Qdrant--clip-ViT-B-32-vision', 'models--Qdrant--clip-ViT-B-32-text'];

export const modelsPresent = () => MODEL_SLUGS.every((slug) => fs.existsSync(path.join(MODELS, slug)));

/** The describe() option of a suite that needs the built program, the built interface and the test models. */
export const needsProgramAndModels = () => ({
  skip:
    modelsPresent() && fs.existsSync(path.join(BUILD, 'larkmoor')) && fs.existsSync(path.join(REPO, 'frontend', 'dist', 'index.html'))
      ? false
      : 'needs build/larkmoor, frontend/dist and the generated test models',
});

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `larkmoor-e2e-${prefix}-`));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Programs still running when the test process ends (a failed run) are ended with it.
const children = new Set();
process.on('exit', () => {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(1));

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Waits for `check` to return something truthy; the limit is generous, the tests assert on outcomes. */
export async function waitFor(check, { timeout = 60000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

/** Waits until the library holds `count` media, all indexed, and answers them by file name. */
export async function indexedLibrary(app, count) {
  return waitFor(
    async () => {
      const list = (await app.api('GET', '/api/media?page_size=100')).body?.data?.list ?? [];
      return list.length === count && list.every((m) => m.status === 'indexed') && Object.fromEntries(list.map((m) => [m.filename, m]));
    },
    { timeout: 180000, what: 'the library to be indexed' },
  );
}

// How each running program's token is read, by origin, for the pages opened on it.
const accessTokens = new Map();

/** The session cookie a browser gets for opening the printed address `origin`/?token=…, as Playwright takes cookies. */
async function sessionCookie(origin) {
  const token = accessTokens.get(origin)?.();
  if (!token) return [];
  const visit = await fetch(`${origin}/?token=${token}`, { redirect: 'manual' });
  const pair = (visit.headers.get('set-cookie') ?? '').split(';')[0];
  const at = pair.indexOf('=');
  if (visit.status !== 303 || at < 0) throw new Error(`the printed address gave ${visit.status} and no session`);
  return [{ name: pair.slice(0, at), value: pair.slice(at + 1), url: origin, httpOnly: true, sameSite: 'Strict' }];
}

/** Starts `larkmoor --no-window` with its own HOME; `models: false` leaves the model cache out. */
export async function startApp({ models = true, env = {} } = {}) {
  const home = tempDir('home');
  if (models) {
    const cache = path.join(home, '.larkmoor', 'fastembed_cache');
    fs.mkdirSync(cache, { recursive: true });
    for (const slug of MODEL_SLUGS) fs.symlinkSync(path.join(MODELS, slug), path.join(cache, slug));
  }
  const port = await freePort();
  const child = spawn(path.join(BUILD, 'larkmoor'), ['--no-window'], {
    env: { ...process.env, HOME: home, PORT: String(port), ...env },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  children.add(child);
  const origin = `http://127.0.0.1:${port}`;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await waitFor(
    async () => {
      if (child.exitCode !== null) throw new Error(`larkmoor exited with ${child.exitCode}`);
      try {
        await fetch(`${origin}/api/settings/ready-probe`);
        return true;
      } catch {
        return false;
      }
    },
    { what: 'the program to answer' },
  );
  // Every client shows the token, as the program asks of any: the test's own calls as a Bearer
  // header, the browser through the session cookie the printed address trades it for.
  const dataDir = path.join(home, '.larkmoor');
  const token = () => fs.readFileSync(path.join(dataDir, 'access_token'), 'utf8').trim();
  accessTokens.set(origin, token);
  return {
    origin,
    home,
    dataDir,
    token,
    async api(method, pathname, body) {
      const headers = { Authorization: `Bearer ${token()}` };
      if (body !== undefined) headers['Content-Type'] = 'application/json';
      const response = await fetch(origin + pathname, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: response.status, body: await response.json().catch(() => null) };
    },
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await Promise.race([exited, sleep(10000)]);
      if (child.exitCode === null) child.kill('SIGKILL');
      // LARKMOOR_E2E_KEEP keeps the program's home, with its logs and database, for a look after a run.
      if (process.env.LARKMOOR_E2E_KEEP) console.error(`kept ${home}`);
      else fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

/**
 * The stand-in model hub of tests/support serving the test models, on loopback; `padVision` bytes
 * make the picture model larger, so that a download lasts long enough to be watched.
 */
export async function startHub({ padVision = 0 } = {}) {
  const dir = tempDir('hub');
  const addressFile = path.join(dir, 'address.json');
  const child = spawn(
    'python3',
    [path.join(REPO, 'tests', 'support', 'stand_in_hub.py'), '--models', MODELS, '--address-file', addressFile, '--pad-vision', String(padVision)],
    { stdio: ['ignore', 'ignore', 'inherit'] },
  );
  children.add(child);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const { hub } = await waitFor(
    () => {
      if (child.exitCode !== null) throw new Error(`the stand-in hub exited with ${child.exitCode}`);
      return fs.existsSync(addressFile) && JSON.parse(fs.readFileSync(addressFile, 'utf8'));
    },
    { what: 'the stand-in hub to listen' },
  );
  return {
    url: hub,
    /** Switches faults and the speed limit (see the hub's docstring). */
    async control(change) {
      const response = await fetch(`${hub}/_control`, { method: 'POST', body: JSON.stringify(change) });
      if (!response.ok) throw new Error(`the stand-in hub refused ${JSON.stringify(change)}: ${response.status}`);
    },
    async stats() {
      return (await fetch(`${hub}/_stats`)).json();
    },
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await Promise.race([exited, sleep(10000)]);
      if (child.exitCode === null) child.kill('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
}

/** A JPEG (or PNG, by extension) of one colour. */
export function makePicture(file, colour, size = '320x240') {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', `color=c=${colour}:s=${size}`, '-frames:v', '1', file]);
}

/** An H.264 MP4 showing each colour for `seconds` seconds in turn. */
export function makeColourVideo(file, colours, seconds = 3, size = '128x96') {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const inputs = colours.flatMap((c) => ['-f', 'lavfi', '-i', `color=c=${c}:s=${size}:d=${seconds}`]);
  ffmpeg([...inputs, '-filter_complex', `concat=n=${colours.length}:v=1:a=0`, '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file]);
}

/** A long, busy MPEG-4 Part 2 video in AVI: it needs a playback copy and many frames. */
export function makeSlowVideo(file, seconds, size = '320x240') {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', `testsrc2=s=${size}:r=10:d=${seconds}`, '-c:v', 'mpeg4', '-q:v', '5', file]);
}

export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Debian's Chromium, headless, with a fresh profile of its own (playwright makes one per launch). */
export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--headless', ...CHROMIUM_FLAGS] });
}

export async function openPage(browser, origin, { width = 1280, height = 800, colorScheme = 'light', locale = 'en-US' } = {}) {
  const context = await browser.newContext({ baseURL: origin, viewport: { width, height }, colorScheme, locale });
  context.setDefaultTimeout(30000);
  await context.addCookies(await sessionCookie(origin));
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  return { context, page, problems };
}

/** A program, a browser and one page on it for a suite; `stop` ends them. */
export async function startSession({ app: appOptions = {}, page: pageOptions = {} } = {}) {
  const app = await startApp(appOptions);
  const browser = await launchBrowser();
  const { page, problems } = await openPage(browser, app.origin, pageOptions);
  return {
    app,
    page,
    problems,
    stop: async () => {
      await browser.close();
      await app.stop();
    },
  };
}

/** WCAG A and AA failures that axe finds on the page as it stands: unnamed controls, contrast… */
export async function accessibilityProblems(page) {
  // Evaluated, not added as a script tag: the page's security policy runs only scripts of its own
  // origin, and it should stay in force while the page is checked.
  await page.evaluate(fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8'));
  const result = await page.evaluate(() => window.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa'] }));
  return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

/** What the running server offers beyond the base API, so that a test can say what it left out. */
export async function serverFeatures(app) {
  const thumb = await app.api('GET', '/api/files/thumb/999999999');
  const minScore = await app.api('GET', '/api/settings/min_score');
  const queue = await app.api('GET', '/api/media/queue-status');
  return {
    thumbnails: thumb.status === 404 && thumb.body?.message !== 'Not found',
    minScore: minScore.status === 200,
    models: !!queue.body?.data?.models,
  };
}
