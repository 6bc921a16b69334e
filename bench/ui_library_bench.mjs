// The library page with 10 000 media in headless Chromium: what it fetches to show the first
// screen and while scrolling to the end, what the first screen's pictures cost against the
// full-size files, and the built bundle's size. Figures are ratios against baselines measured in
// the same run. usage: node bench/ui_library_bench.mjs [BUILD_DIR]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const here = path.dirname(new URL(import.meta.url).pathname);
if (process.argv[2]) process.env.LARKMOOR_BUILD_DIR = path.resolve(process.argv[2]);
const h = await import(path.join(here, '..', 'frontend', 'tests', 'e2e', 'harness.mjs'));

const MEDIA = 10000;
const PHOTOS = 60; // real 12-megapixel files behind the newest rows, enough for a first screen
const BUNDLE_BUDGET = 150 * 1024;

function sqlText(text) {
  return `'${text.replaceAll("'", "''")}'`;
}

/** The program's own schema, then 10 000 rows written straight into the database. */
async function libraryHome(photoDir) {
  const home = h.tempDir('bench-home');
  // One start of the program lays out the data directory and its schema.
  await (await h.startApp({ models: false, env: { HOME: home } })).stop();
  const db = path.join(home, '.larkmoor', 'data.db');
  const rows = [];
  for (let i = 0; i < MEDIA; i++) {
    const real = i < PHOTOS;
    const file = real ? path.join(photoDir, `photo-${i}.jpg`) : `/bench/library/photo-${i}.jpg`;
    // Newest first in the library: the real photos get the latest times.
    const stamp = new Date(Date.UTC(2024, 0, 1) + (MEDIA - i) * 1000).toISOString().slice(0, 19).replace('T', ' ');
    const name = path.basename(file);
    rows.push(
      `(${sqlText(name)}, ${sqlText(name)}, 'image', ${sqlText(file)}, ${sqlText(file)}, 1000, 'indexed', '', NULL, 0, 0, 0, -1, '${stamp}', '${stamp}')`,
    );
  }
  const sql = [
    'BEGIN;',
    'INSERT INTO media_files (filename, original_filename, file_type, file_path, source_path, file_size, status, error_message, error_code, frames_total, frames_extracted, frames_indexed, transcode_progress, created_at, updated_at) VALUES',
    rows.join(',\n') + ';',
    'COMMIT;',
  ].join('\n');
  execFileSync('sqlite3', [db], { input: sql });
  return home;
}

function makePhotos(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const first = path.join(dir, 'photo-0.jpg');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=4000x3000', '-frames:v', '1', '-q:v', '3', first]);
  for (let i = 1; i < PHOTOS; i++) fs.copyFileSync(first, path.join(dir, `photo-${i}.jpg`));
}

/** Opens /library and records every answer the page received. */
async function visitLibrary(browser, origin) {
  const { context, page } = await h.openPage(browser, origin, { width: 1280, height: 800 });
  const answers = [];
  page.on('requestfinished', async (request) => {
    const sizes = await request.sizes().catch(() => null);
    answers.push({ url: new URL(request.url()), bytes: sizes ? sizes.responseBodySize + sizes.responseHeadersSize : 0 });
  });
  const started = performance.now();
  await page.goto('/library');
  await page.locator('article.tile').first().waitFor();
  const firstTile = performance.now() - started;
  await page.waitForLoadState('networkidle');
  return { context, page, answers, firstTile };
}

const listCalls = (answers) => answers.filter((a) => a.url.pathname === '/api/media');
const tilesInDom = (page) => page.locator('article.tile').count();

const photoDir = h.tempDir('bench-photos');
makePhotos(photoDir);
const home = await libraryHome(photoDir);
const browser = await h.launchBrowser();
const results = {};
try {
  // Baseline: the same page over an empty library.
  const empty = await h.startApp({ models: false });
  const { context: emptyContext, page: emptyPage } = await h.openPage(browser, empty.origin, { width: 1280, height: 800 });
  const emptyStart = performance.now();
  await emptyPage.goto('/library');
  await emptyPage.getByText('Nothing here yet.').waitFor();
  const emptyTime = performance.now() - emptyStart;
  await emptyContext.close();
  await empty.stop();

  const app = await h.startApp({ models: false, env: { HOME: home } });
  const { context, page, answers, firstTile } = await visitLibrary(browser, app.origin);
  const firstScreen = [...answers];
  const shown = await page.locator('article.tile').evaluateAll((tiles) => tiles.map((t) => Number(t.dataset.mediaId)));
  const thumbBytes = firstScreen.filter((a) => a.url.pathname.startsWith('/api/files/thumb/')).reduce((n, a) => n + a.bytes, 0);
  const thumbIds = firstScreen.filter((a) => a.url.pathname.startsWith('/api/files/thumb/')).map((a) => Number(a.url.pathname.split('/').pop()));
  let fullBytes = 0;
  for (const id of thumbIds) {
    const response = await fetch(`${app.origin}/api/files/media/${id}`);
    fullBytes += (await response.arrayBuffer()).byteLength;
  }

  // A reader scrolls screen by screen for a while, then drags the scroll bar to the middle and
  // to the end: only the pages that were on screen are fetched, and the page holds few tiles.
  const waitForRecords = () =>
    page.waitForFunction(() => document.querySelectorAll('.skeleton').length === 0, null, { timeout: 60000 });
  let maxTiles = await tilesInDom(page);
  const screens = 30;
  for (let i = 1; i <= screens; i++) {
    await page.mouse.wheel(0, 800);
    await page.waitForTimeout(50);
    maxTiles = Math.max(maxTiles, await tilesInDom(page));
  }
  await waitForRecords();
  const pagesAfterScrolling = new Set(listCalls(answers).map((a) => a.url.searchParams.get('page'))).size;
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
  await waitForRecords();
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.waitForFunction((n) => [...document.querySelectorAll('article.tile')].some((t) => t.getAttribute('aria-label') === `photo-${n}.jpg`), MEDIA - 1, { timeout: 60000 });
  maxTiles = Math.max(maxTiles, await tilesInDom(page));
  await page.waitForLoadState('networkidle');
  const pages = new Set(listCalls(answers).map((a) => a.url.searchParams.get('page')));
  await context.close();
  await app.stop();

  const bundle = fs
    .readdirSync(path.join(h.REPO, 'frontend', 'dist', 'assets'))
    .filter((f) => f.endsWith('.js'))
    .reduce((n, f) => n + zlib.gzipSync(fs.readFileSync(path.join(h.REPO, 'frontend', 'dist', 'assets', f)), { level: 9 }).length, 0);

  Object.assign(results, {
    media: MEDIA,
    first_screen_tiles: shown.length,
    first_screen_list_calls: listCalls(firstScreen).length,
    first_screen_records_fetched: listCalls(firstScreen).length * 100,
    first_tile_ms_vs_empty_library: `${firstTile.toFixed(0)} / ${emptyTime.toFixed(0)} = ${(firstTile / emptyTime).toFixed(2)}x`,
    first_screen_thumbnail_bytes: thumbBytes,
    same_tiles_full_size_bytes: fullBytes,
    thumbnail_to_full_size_ratio: fullBytes ? (thumbBytes / fullBytes).toFixed(4) : 'n/a',
    pages_fetched_after_30_screens: `${pagesAfterScrolling} of ${Math.ceil(MEDIA / 100)}`,
    pages_fetched_after_middle_and_end: `${pages.size} of ${Math.ceil(MEDIA / 100)}`,
    most_tiles_in_dom: maxTiles,
    bundle_js_gzip_bytes: bundle,
    bundle_vs_budget: `${(bundle / BUNDLE_BUDGET).toFixed(2)} of 150 KB`,
  });
} finally {
  await browser.close();
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(photoDir, { recursive: true, force: true });
}
for (const [key, value] of Object.entries(results)) console.log(`${key.padEnd(34)} ${value}`);
