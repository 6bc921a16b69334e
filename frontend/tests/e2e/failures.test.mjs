// Failed files and forgiving imports, end to end: paths typed with quotes or "~", a file list
// whose skipped entries are named and kept in the box, a finished import under past imports with
// figures that agree with the library, a failed file's stored reason in the viewer (and kept out
// of stepping), a single retry followed to its outcome, and a query picture that cannot be read.
// One program and one library run through the story in order.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import * as h from './harness.mjs';

describe('failures and forgiving imports', h.needsProgramAndModels(), () => {
  let app;
  let browser;
  let page;
  let problems;
  let pictures;
  let extra;

  before(async () => {
    // For the last test. Search does not wait for a video's playback copy: the video is indexed
    // once its frames are stored. Half an hour of small frames keeps it `indexing` (its frames
    // read and embedded) for several times as long as that test's steps take, on two cores or
    // fifteen. Made before the program starts: making it blocks this process for seconds, in
    // which the program may close an idle connection that a request would then find dead.
    const made = h.tempDir('long');
    h.makeSlowVideo(path.join(made, 'long.avi'), 1800, '160x120');
    app = await h.startApp();
    // The program's HOME is where "~" leads.
    pictures = path.join(app.home, 'My Pictures');
    extra = path.join(app.home, 'Extra');
    h.makePicture(path.join(pictures, 'red.jpg'), 'red');
    h.makePicture(path.join(pictures, 'blue.jpg'), 'blue');
    h.makePicture(path.join(pictures, 'yellow.jpg'), 'yellow');
    fs.writeFileSync(path.join(pictures, 'empty.jpg'), '');
    h.makePicture(path.join(extra, 'green.jpg'), 'green');
    fs.writeFileSync(path.join(extra, 'notes.txt'), 'not a picture');
    fs.renameSync(path.join(made, 'long.avi'), path.join(extra, 'long.avi'));
    fs.rmSync(made, { recursive: true, force: true });
    browser = await h.launchBrowser();
    ({ page, problems } = await h.openPage(browser, app.origin));
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  const tile = (name) => page.locator(`article.tile[aria-label="${name}"]`);
  const media = async () =>
    Object.fromEntries((await app.api('GET', '/api/media?page_size=100')).body.data.list.map((m) => [m.filename, m.status]));
  const settled = () =>
    h.waitFor(async () => {
      const m = await media();
      const q = (await app.api('GET', '/api/media/queue-status')).body.data;
      return q.current_media_id === 0 && q.pending_count === 0 && Object.values(m).every((s) => s === 'indexed' || s === 'error') && m;
    }, { what: 'indexing to end' });

  // A status filter's count in the library.
  const count = async (label) => Number(await page.getByRole('button', { name: new RegExp(`^${label}`) }).locator('.count').textContent());

  async function screenshots(name, prepare) {
    fs.mkdirSync(h.SCREENSHOTS, { recursive: true });
    for (const [width, height] of [[800, 600], [1280, 800]]) {
      for (const colorScheme of ['light', 'dark']) {
        const { context, page: p } = await h.openPage(browser, app.origin, { width, height, colorScheme });
        await prepare(p);
        await p.screenshot({ path: path.join(h.SCREENSHOTS, `failures-${name}-${width}x${height}-${colorScheme}.png`) });
        const overflow = await p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.equal(overflow, 0, `${name} ${width} ${colorScheme} scrolls sideways by ${overflow}px`);
        await context.close();
      }
    }
  }

  it('imports a quoted folder path and lists the finished import under past imports, with its figures', async () => {
    await page.goto('/imports');
    await page.getByLabel('Folder path').fill(`\u201C${pictures}\u201D`);
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    const finished = page.locator('.history article.job[data-status="completed"]');
    await finished.waitFor();
    assert.equal(await finished.getAttribute('aria-label'), `Folder ${pictures}`);
    assert.equal(await page.getByText('No imports yet.').count(), 0);
    assert.equal(await page.getByLabel('Folder path').inputValue(), '');
    assert.equal(await finished.locator('[data-count="added"]').textContent(), '4');
    await finished.getByText(/4 new files were added to the library/).waitFor();

    // The import's four files are the library's four, each indexed or failed once the queue is done.
    const m = await settled();
    await page.goto('/library');
    await page.getByRole('button', { name: /^Indexed/ }).waitFor();
    await h.waitFor(async () => (await count('Indexed')) === 3 && (await count('Failed')) === 1, { what: 'the library counts' });
    assert.equal((await count('Indexed')) + (await count('Failed')), Object.keys(m).length);
    assert.equal(await page.locator('.queue[role="status"]').count(), 0, 'no banner once the queue is empty');
  });

  it('imports a file list with "~", names each skipped entry with its reason and keeps those in the box', async () => {
    await page.goto('/imports');
    const box = page.getByLabel('File paths, one per line');
    const entries = [
      "'~/Extra/green.jpg'",
      path.join(extra, 'missing.jpg'),
      path.join(extra, 'notes.txt'),
      extra,
      `~/My Pictures/red.jpg`,
    ];
    await box.fill(entries.join('\n'));
    await page.getByRole('button', { name: 'Import files' }).click();
    const report = page.locator('.skipped');
    await report.getByText('4 entries were not imported:').waitFor();
    assert.deepEqual(await report.locator('li').evaluateAll((items) => items.map((li) => [li.dataset.reason, li.textContent])), [
      ['missing', `${path.join(extra, 'missing.jpg')} does not exist`],
      ['unsupported', `${path.join(extra, 'notes.txt')} is not a supported photo or video`],
      ['not_a_file', `${extra} is a folder, not a file`],
      ['already_known', '~/My Pictures/red.jpg is already in the library'],
    ]);
    // What needs correcting stays; what was taken or is already there goes.
    assert.equal(await box.inputValue(), entries.slice(1, 4).join('\n'));
    await h.waitFor(async () => (await media())['green.jpg'], { what: 'green.jpg to be registered' });
    await page.locator('.history article.job[aria-label="List of files"][data-status="completed"]').waitFor();
    await screenshots('skipped', async (p) => {
      await p.goto('/imports');
      await p.getByLabel('File paths, one per line').fill(entries.slice(1).join('\n'));
      await p.getByRole('button', { name: 'Import files' }).click();
      await p.locator('.skipped li').nth(3).waitFor();
    });
    await settled();
  });

  it('gives a failed file its stored reason in the viewer and steps past it', async () => {
    await page.goto('/library');
    const reason = await tile('empty.jpg').locator('.failure .reason').textContent();
    await tile('red.jpg').getByRole('button', { name: 'Open red.jpg' }).click();
    const viewer = page.getByRole('dialog');
    await viewer.waitFor();
    // To one end and back to the other: every item the viewer steps through.
    const seen = new Set();
    for (const key of [...Array(5).fill('ArrowLeft'), ...Array(5).fill('ArrowRight')]) {
      seen.add(await viewer.locator('h2').textContent());
      await page.keyboard.press(key);
    }
    assert.deepEqual([...seen].sort(), ['blue.jpg', 'green.jpg', 'red.jpg', 'yellow.jpg']);
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });

    await tile('empty.jpg').getByRole('button', { name: 'Open empty.jpg' }).click();
    await viewer.locator('.failure .reason', { hasText: reason }).waitFor();
    assert.equal(await viewer.getByText('The original file has been moved or deleted.').count(), 0);
    assert.equal(await viewer.getByRole('button', { name: 'Next result' }).isDisabled(), true);
    await screenshots('viewer', async (p) => {
      await p.goto('/library');
      await p.locator('article.tile[aria-label="empty.jpg"]').getByRole('button', { name: 'Open empty.jpg' }).click();
      await p.getByRole('dialog').locator('.failure .reason').waitFor();
    });
    await page.keyboard.press('Escape');
  });

  it('shows that a single retry was queued, then how it ended', async () => {
    await page.goto('/library');
    await tile('empty.jpg').getByRole('button', { name: 'Retry: empty.jpg' }).click();
    await page.getByText('empty.jpg is queued to be indexed again.').waitFor();
    await page.getByText(/^empty\.jpg could not be indexed: /).waitFor();
    await screenshots('library', async (p) => {
      await p.goto('/library');
      await p.locator('article.tile[aria-label="empty.jpg"] .failure summary').click();
    });
  });

  it('says plainly that a query picture cannot be read, without a broken preview', async () => {
    await page.goto('/');
    const damaged = path.join(extra, 'damaged.jpg');
    fs.writeFileSync(damaged, 'this is not a picture');
    await page.locator('input[type="file"]').setInputFiles(damaged);
    await page.getByText('This picture could not be read. It may be empty, damaged or in a format Larkmoor cannot open. Try another picture.').waitFor();
    assert.equal(await page.locator('img.example').count(), 0);
    assert.equal(await page.getByText(/Failed to generate image embedding/).count(), 0);
    assert.deepEqual(problems, []);
  });

  // Last: the long video it indexes keeps the worker busy until the program stops.
  it('counts in the banner the files the library shows as indexing and waiting', async () => {
    const slow = path.join(extra, 'long.avi');
    h.makePicture(path.join(extra, 'white.jpg'), 'white');
    h.makePicture(path.join(extra, 'black.jpg'), 'black');
    assert.equal((await app.api('POST', '/api/media/import/files', { paths: [slow] })).status, 200);
    await h.waitFor(async () => (await media())['long.avi'] === 'indexing', { what: 'the video to be indexed' });
    await page.goto('/imports');
    await page.getByLabel('File paths, one per line').fill(['~/Extra/white.jpg', '~/Extra/black.jpg'].join('\n'));
    await page.getByRole('button', { name: 'Import files' }).click();
    // This import's card counts its own two files; the banner the whole queue: those two behind the video.
    await page.locator('.history article.job[aria-label="List of files"][data-status="completed"] [data-count="added"]', { hasText: '2' }).first().waitFor();
    const banner = page.locator('.queue[role="status"]');
    await banner.getByText('Indexing: 3 files left in the queue').waitFor();
    // It names the file being worked on, what is done to it and, once its pace is known, how long that may take.
    const current = banner.locator('.current', { hasText: 'long.avi' });
    await current.waitFor();
    assert.match(await current.textContent(), /^long\.avi\s+(extracting frames|embedding)\b/);
    await banner.locator('.eta').waitFor();
    assert.match((await banner.locator('.eta').textContent()).trim(), /^(less than a minute left|about \d+ minutes? left)$/);
    await page.goto('/library');
    await h.waitFor(async () => (await count('Indexing')) === 1 && (await count('Waiting')) === 2, { what: 'the library counts' });
    assert.equal(await banner.locator('span').first().textContent(), 'Indexing: 3 files left in the queue');
    assert.equal((await media())['long.avi'], 'indexing', 'the video was still being indexed');
  });
});
