// The library follows the disk, end to end: an imported folder becomes a library folder; a picture
// deleted on disk turns missing at the next rescan and can be removed; a folder renamed away is
// offline with its media kept as they are, and online again once it is back. One program and one
// library run through the story in order.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import * as h from './harness.mjs';

describe('library folders', h.needsProgramAndModels(), () => {
  let app;
  let browser;
  let page;
  let problems;
  let root;
  let folder;
  let away;

  before(async () => {
    root = h.tempDir('folders');
    folder = path.join(root, 'Pictures');
    away = path.join(root, 'Pictures (unplugged)');
    h.makePicture(path.join(folder, 'red.jpg'), 'red');
    h.makePicture(path.join(folder, 'blue.jpg'), 'blue');
    app = await h.startApp();
    browser = await h.launchBrowser();
    ({ page, problems } = await h.openPage(browser, app.origin));
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  const card = (p = page) => p.locator('article.folder').filter({ has: p.getByRole('heading', { name: folder, exact: true }) });
  const tile = (name) => page.locator(`article.tile[aria-label="${name}"]`);
  const media = async () =>
    Object.fromEntries((await app.api('GET', '/api/media?page_size=100')).body.data.list.map((m) => [m.filename, m.status]));
  const folders = async () => (await app.api('GET', '/api/library/folders')).body.data;
  // Waits for a rescan that reached the folder and ended after `before` (its last scan then).
  const rescanned = (before) =>
    h.waitFor(async () => {
      const [f] = await folders();
      return f && !f.scanning && f.last_scan_at !== before && f;
    }, { what: 'the rescan to end' });
  // Presses a rescan button and waits for the server to have taken the request.
  async function pressRescan(button) {
    const taken = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/library/rescan');
    await button.click();
    assert.equal((await taken).status(), 202);
  }

  async function screenshots(name, url, ready) {
    fs.mkdirSync(h.SCREENSHOTS, { recursive: true });
    const inaccessible = [];
    for (const colorScheme of ['light', 'dark']) {
      const { context, page: p } = await h.openPage(browser, app.origin, { width: 800, height: 600, colorScheme });
      await p.goto(url);
      await ready(p);
      await p.waitForLoadState('networkidle');
      await p.screenshot({ path: path.join(h.SCREENSHOTS, `${name}-800x600-${colorScheme}.png`), fullPage: true });
      for (const problem of await h.accessibilityProblems(p)) inaccessible.push(`${name} ${colorScheme}: ${problem}`);
      // Nothing sticks out sideways at 800 pixels.
      const overflow = await p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(overflow, 0, `${name} ${colorScheme} scrolls sideways by ${overflow}px`);
      await context.close();
    }
    assert.deepEqual(inaccessible, []);
  }

  it('remembers an imported folder as a library folder, online, with its files', async () => {
    await page.goto('/imports');
    await page.getByText('No library folders yet. Import a folder and it appears here.').waitFor();
    await page.getByLabel('Folder path').fill(folder);
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await page.locator('article.job.current [data-status="completed"]').first().waitFor();

    // The list follows the finished import without a reload.
    await card().waitFor();
    assert.equal(await card().getAttribute('data-state'), 'online');
    assert.equal(await card().locator('.state').textContent(), 'Online');
    await h.waitFor(async () => (await card().locator('[data-count="media"]').textContent()) === '2 files', { what: 'the count of the folder' });
    await h.waitFor(async () => {
      const m = await media();
      return m['red.jpg'] === 'indexed' && m['blue.jpg'] === 'indexed';
    }, { what: 'indexing to end' });
    // The tiles' thumbnails are made now, while the files are there, and kept for later.
    await page.goto('/library');
    await h.waitFor(
      () => page.locator('article.tile img').evaluateAll((imgs) => imgs.length === 2 && imgs.every((i) => i.complete && i.naturalWidth > 0)),
      { what: 'thumbnails' },
    );
  });

  it('marks a picture deleted on disk missing at the rescan the button asks for', async () => {
    const [{ last_scan_at: before }] = await folders();
    fs.rmSync(path.join(folder, 'blue.jpg'));
    await page.goto('/imports');
    await pressRescan(card().getByRole('button', { name: `Rescan ${folder}` }));
    const after = await rescanned(before);
    assert.equal(after.missing_count, 1);
    assert.equal(after.media_count, 2);
    // The page follows the rescan to its end by itself.
    await card().getByRole('link', { name: '1 missing' }).waitFor();
    await h.waitFor(async () => /^Last scanned (now|\d+ seconds? ago)$/.test((await card().locator('.when').textContent()).trim()), {
      what: 'the time of the last scan',
    });
    assert.deepEqual(await media(), { 'red.jpg': 'indexed', 'blue.jpg': 'missing' });

    // The missing count leads to the library, filtered to the missing files.
    await card().getByRole('link', { name: '1 missing' }).click();
    await page.waitForURL((url) => url.pathname === '/library' && url.searchParams.get('status') === 'missing');
    assert.equal(await page.getByRole('button', { name: /^Missing/ }).getAttribute('aria-pressed'), 'true');
    await tile('blue.jpg').waitFor();
    assert.equal(await page.locator('article.tile').count(), 1);
  });

  it('shows the missing file dimmed and explained, never in search, and says so in the viewer', async () => {
    await page.goto('/library');
    await tile('blue.jpg').waitFor();
    await tile('red.jpg').waitFor();
    assert.equal(await tile('blue.jpg').getAttribute('data-status'), 'missing');
    // Its kept thumbnail is shown, dimmed (once its fade-in has ended); the file still there is not.
    const opacity = (name) =>
      h.waitFor(() => tile(name).locator('.thumb img').evaluate((i) => i.complete && i.naturalWidth > 0 && i.getAnimations().length === 0 && Number(getComputedStyle(i).opacity)), {
        what: `the thumbnail of ${name}`,
      });
    assert.ok((await opacity('blue.jpg')) < 0.5, 'dimmed');
    assert.equal(await opacity('red.jpg'), 1);
    await tile('blue.jpg').getByText('The file is no longer in its folder.').waitFor();
    assert.equal(await tile('blue.jpg').locator('.caption .state').textContent(), 'Missing');
    // There is nothing to retry: the file is not there.
    assert.equal(await tile('blue.jpg').getByRole('button', { name: 'Retry: blue.jpg' }).count(), 0);
    assert.match(await page.getByRole('button', { name: /^Missing/ }).textContent(), /1/);

    // The viewer, reached from the keyboard, says the file is missing instead of failing to show it.
    await page.getByRole('button', { name: 'Open blue.jpg' }).focus();
    await page.keyboard.press('Enter');
    const viewer = page.getByRole('dialog', { name: 'Viewer: blue.jpg' });
    await viewer.getByText(/This file is missing: it was moved or deleted from its folder/).waitFor();
    assert.equal(await viewer.locator('img').count(), 0);
    assert.equal(await viewer.getByRole('button', { name: 'Save a copy' }).count(), 0);
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });

    const search = await app.api('GET', '/api/search?q=blue');
    assert.ok(search.body.data.results.length > 0);
    assert.ok(!search.body.data.results.some((r) => r.original_filename === 'blue.jpg'), 'a missing file is never found');

    await screenshots('library-missing', '/library?status=missing', (p) => p.locator('article.tile[data-status="missing"] .overlay').waitFor());
  });

  it('removes the missing files after confirmation, and only them', async () => {
    await page.goto('/library');
    await page.getByRole('button', { name: 'Remove missing files (1)' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Remove 1 missing file from Larkmoor?', { exact: false }).waitFor();
    // Cancel keeps them.
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.deepEqual(await media(), { 'red.jpg': 'indexed', 'blue.jpg': 'missing' });

    await page.getByRole('button', { name: 'Remove missing files (1)' }).click();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await page.getByText('Removed 1 file from the library.').waitFor();
    await tile('blue.jpg').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: /Remove missing files/ }).waitFor({ state: 'detached' });
    assert.deepEqual(await media(), { 'red.jpg': 'indexed' });
    assert.equal((await app.api('GET', '/api/media/bulk/missing/count')).body.data.count, 0);
    assert.match(await page.getByRole('button', { name: /^Missing/ }).textContent(), /0/);
  });

  it('shows a folder renamed away as offline and keeps its media as they are', async () => {
    const [{ last_scan_at: before }] = await folders();
    fs.renameSync(folder, away);
    await page.goto('/imports');
    await card().waitFor();
    await pressRescan(page.getByRole('button', { name: 'Rescan all' }));
    await h.waitFor(async () => (await card().getAttribute('data-state')) === 'offline', { what: 'the folder to go offline' });
    await card().getByText('Not reachable — is the drive connected? Its files are kept.').waitFor();
    assert.equal(await card().locator('.state').textContent(), 'Offline');
    const f = await h.waitFor(async () => {
      const [one] = await folders();
      return !one.scanning && one;
    }, { what: 'the rescan to end' });
    assert.equal(f.state, 'offline');
    assert.equal(f.missing_count, 0);
    assert.equal(f.last_scan_at, before, 'a rescan that cannot reach the folder does not count as its scan');

    // Its picture is not missing: the drive may just be away.
    assert.deepEqual(await media(), { 'red.jpg': 'indexed' });
    await page.goto('/library');
    await tile('red.jpg').waitFor();
    assert.equal(await tile('red.jpg').getAttribute('data-status'), 'indexed');

    await screenshots('imports-offline', '/imports', (p) => p.locator('article.folder[data-state="offline"]').waitFor());
  });

  it('explains an offline folder in German', async () => {
    const { context, page: p } = await h.openPage(browser, app.origin, { width: 800, height: 600, locale: 'de-DE' });
    await p.goto('/imports');
    await p.getByRole('heading', { name: 'Bibliotheksordner' }).waitFor();
    const german = card(p);
    await german.getByText('Nicht erreichbar – ist das Laufwerk angeschlossen? Seine Dateien bleiben erhalten.').waitFor();
    assert.equal(await german.locator('[data-count="media"]').textContent(), '1 Datei');
    await german.getByRole('button', { name: `${folder} neu durchsuchen` }).waitFor();
    await p.getByRole('button', { name: 'Alle neu durchsuchen' }).waitFor();
    await german.getByRole('button', { name: `${folder} entfernen` }).click();
    const dialog = p.getByRole('dialog');
    await dialog.getByText('Ihre Dateien auf dem Datenträger werden nie angerührt', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Abbrechen' }).click();
    await context.close();
    assert.equal((await folders()).length, 1);
  });

  it('brings the folder back online when it returns, its picture still indexed', async () => {
    const [{ last_scan_at: before }] = await folders();
    fs.renameSync(away, folder);
    const answer = await app.api('POST', '/api/library/rescan', {});
    assert.equal(answer.status, 202);
    await page.goto('/imports');
    await h.waitFor(async () => (await card().getAttribute('data-state')) === 'online', { what: 'the folder to be online again' });
    await card().getByText('Not reachable', { exact: false }).waitFor({ state: 'detached' });
    await rescanned(before);
    const [f] = await folders();
    assert.deepEqual([f.state, f.media_count, f.missing_count], ['online', 1, 0]);
    assert.deepEqual(await media(), { 'red.jpg': 'indexed' });
  });

  it('removes a folder from the keyboard, keeping its media or taking them along, never the files', async () => {
    await page.goto('/imports');
    // Escape cancels.
    await card().getByRole('button', { name: `Remove ${folder}` }).focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.getByText(`Remove “${folder}” from the library folders?`).waitFor();
    await dialog.getByText('Your files on disk are never touched', { exact: false }).waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.equal((await folders()).length, 1);

    // The folder only: its picture stays in the library.
    await card().getByRole('button', { name: `Remove ${folder}` }).focus();
    await page.keyboard.press('Enter');
    await dialog.getByRole('button', { name: 'Remove folder, keep its files' }).focus();
    await page.keyboard.press('Enter');
    await page.getByText('The folder was removed; its files stay in the library.').waitFor();
    await page.getByText('No library folders yet. Import a folder and it appears here.').waitFor();
    assert.deepEqual(await folders(), []);
    assert.deepEqual(await media(), { 'red.jpg': 'indexed' });

    // Imported again, then removed with its media: the library empties, the disk does not.
    await page.getByLabel('Folder path').fill(folder);
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await card().waitFor();
    await card().getByRole('button', { name: `Remove ${folder}` }).click();
    await dialog.getByRole('button', { name: 'Also remove its files from the library' }).click();
    await page.getByText('The folder was removed, and 1 file with it.').waitFor();
    assert.deepEqual(await folders(), []);
    assert.deepEqual(await media(), {});
    assert.ok(fs.existsSync(path.join(folder, 'red.jpg')), 'the user\u2019s own file stays');
    assert.deepEqual(problems, [], 'no script errors on the way');
  });
});
