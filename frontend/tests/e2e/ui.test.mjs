// The interface end to end: the built program with the colour test models, media made with
// ffmpeg, and Debian's Chromium. One program and one library run through the whole story, in
// order: import, library, search, viewer, picture search, deletion, retry, language, deep links,
// screenshots, reset.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import * as h from './harness.mjs';

describe('the interface', h.needsProgramAndModels(), () => {
  let app;
  let browser;
  let page;
  let problems;
  let library;
  let server;

  before(async () => {
    library = h.tempDir('library');
    for (const colour of ['red', 'green', 'yellow']) h.makePicture(path.join(library, 'photos', `${colour}.jpg`), colour);
    h.makePicture(path.join(library, 'photos', 'big-blue.jpg'), 'blue', '4000x3000');
    fs.writeFileSync(path.join(library, 'photos', 'broken.jpg'), 'this is not a picture');
    h.makeColourVideo(path.join(library, 'videos', 'colours.mp4'), ['red', '0x00ff00', 'blue']);
    app = await h.startApp();
    server = await h.serverFeatures(app);
    browser = await h.launchBrowser();
    ({ page, problems } = await h.openPage(browser, app.origin));
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    if (library) fs.rmSync(library, { recursive: true, force: true });
  });

  const tile = (name) => page.locator(`article.tile[aria-label="${name}"]`);
  const statuses = () =>
    page.locator('article.tile').evaluateAll((tiles) => tiles.map((t) => `${t.getAttribute('aria-label')}:${t.dataset.status}`).sort());

  it('imports a folder by its typed path and shows the job until its outcome', async () => {
    await page.goto('/imports');
    await page.getByLabel('Folder path').fill(`  ${library}  `);
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    const card = page.locator('article.job.current');
    await card.locator('[data-status="completed"]').first().waitFor();
    assert.equal(await card.locator('[data-count="found"]').textContent(), '6');
    assert.equal(await card.locator('[data-count="added"]').textContent(), '6');

    // A second import of a folder that does not exist is explained, not started.
    await page.getByLabel('Folder path').fill(path.join(library, 'nowhere'));
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: 'This folder does not exist' }).waitFor();
  });

  it('shows every file of the library with its picture, and a failed one with its reason', async (t) => {
    await page.goto('/library');
    await h.waitFor(async () => {
      const s = await statuses();
      return s.length === 6 && s.every((x) => x.endsWith(':indexed') || x.endsWith(':error')) && s;
    }, { what: 'indexing to end' });
    assert.deepEqual(await statuses(), [
      'big-blue.jpg:indexed',
      'broken.jpg:error',
      'colours.mp4:indexed',
      'green.jpg:indexed',
      'red.jpg:indexed',
      'yellow.jpg:indexed',
    ]);
    if (server.thumbnails) {
      await h.waitFor(
        () => page.locator('article.tile[data-status="indexed"] img').evaluateAll((imgs) => imgs.length === 5 && imgs.every((i) => i.complete && i.naturalWidth > 0)),
        { what: 'thumbnails' },
      );
      // The thumbnails stay small even for a 12-megapixel photo.
      const size = await tile('big-blue.jpg').locator('img').evaluate((i) => [i.naturalWidth, i.naturalHeight]);
      assert.ok(size[0] <= 400 && size[1] <= 400, `thumbnail ${size}`);
    } else t.diagnostic('the server has no thumbnail endpoint: thumbnails not checked');

    const broken = tile('broken.jpg');
    await broken.getByText('The picture could not be read').waitFor();
    await broken.getByText('Details').click();
    assert.ok((await broken.locator('code').textContent()).length > 0, 'the untranslated detail is shown on demand');
    assert.match(await tile('colours.mp4').textContent(), /0:09/);
    assert.match(await page.getByRole('button', { name: /^Failed/ }).textContent(), /1/);
  });

  it('finds a colour\u2019s picture first, ranks each tile by its own score, and hides weak matches until asked', async (t) => {
    await page.getByLabel('Search', { exact: true }).fill('red');
    await page.getByLabel('Search', { exact: true }).press('Enter');
    await page.waitForURL((url) => url.pathname === '/' && url.searchParams.get('q') === 'red');
    const tiles = page.locator('.grid:not(.stale) button.result');
    const first = tiles.first();
    await first.waitFor();
    assert.equal(await first.getAttribute('aria-label'), 'red.jpg');
    assert.ok(Number(await first.getAttribute('data-score')) > 0.5);
    // Relevance reads as words and a bar, never as a raw (possibly negative) number.
    assert.equal((await page.locator('.grid .relevance').first().textContent()).trim(), 'Strong match');
    assert.doesNotMatch(await page.locator('.grid').textContent(), /-\d|\d\.\d\d/);

    // By default the floor for text hides the pictures and moments that do not fit.
    await page.getByText(/weaker results? hidden/).waitFor();
    const strong = await tiles.count();
    assert.equal(await page.locator('button.chip').count(), 0, 'no weak moment inside a tile');
    if (!server.minScore) {
      t.diagnostic('the server does not store min_score: the relevance cut is not checked');
      return;
    }
    await page.getByLabel('Minimum relevance').fill('0');
    await h.waitFor(async () => (await tiles.count()) > strong, { what: 'the weak matches to show' });
    // One tile per media, standing where its best result puts it: the video's other moments are
    // chips inside its tile, not tiles ahead of better matches.
    const names = await tiles.evaluateAll((all) => all.map((b) => b.dataset.mediaId));
    assert.equal(new Set(names).size, names.length, 'one tile per media');
    const video = page.locator('.tile').filter({ has: page.locator('button.result[aria-label^="colours.mp4"]') });
    assert.equal(await video.locator('button.result').getAttribute('data-second'), '0');
    assert.deepEqual(await video.locator('button.chip').allTextContents(), ['0:03', '0:06']);
    const scores = await tiles.evaluateAll((all) => all.map((b) => Number(b.dataset.score)));
    assert.deepEqual(scores, [...scores].sort((a, b) => b - a), 'best first');
    await video.getByRole('button', { name: 'Play from 0:06' }).click();
    await page.waitForFunction(() => {
      const v = document.querySelector('.viewer video');
      return v && v.readyState >= 1 && !v.seeking && Math.abs(v.currentTime - 6) <= 1;
    }, null, { polling: 'raf' });
    await page.keyboard.press('Escape');
    await page.locator('.viewer').waitFor({ state: 'detached' });

    // The choice is remembered across a reload; it goes back to the default for the next tests.
    await h.waitFor(async () => (await app.api('GET', '/api/settings/min_score')).body?.value === '0', { what: 'the cut to be stored' });
    await page.reload();
    assert.equal(await page.getByLabel('Minimum relevance').inputValue(), '0');
    await page.getByLabel('Minimum relevance').fill('0.22');
    await h.waitFor(async () => (await app.api('GET', '/api/settings/min_score')).body?.value === '0.22', { what: 'the default cut' });

    // Words the models give no meaning reach no floor: "No good matches", and the closest on request.
    await page.goto('/?q=a photo of the car');
    await page.getByRole('heading', { name: 'No good matches' }).waitFor();
    await page.getByRole('button', { name: 'Show the closest anyway' }).click();
    await tiles.first().waitFor();
    await page.getByText('Showing the closest matches, below the minimum relevance.').waitFor();
    assert.equal((await page.locator('.grid .relevance').first().textContent()).trim(), 'Weak match');
  });

  it('opens a video moment at its second and marks the matching seconds inside that video', async () => {
    await page.goto('/?q=blue&type=video');
    const moment = page.locator('button.result').first();
    await moment.waitFor();
    assert.equal(await moment.getAttribute('data-second'), '6');
    await moment.click();
    const started = await page.waitForFunction(() => {
      const v = document.querySelector('.viewer video');
      return v && v.readyState >= 1 && !v.seeking && v.currentTime > 0 ? v.currentTime : false;
    }, null, { polling: 'raf' });
    const at = await started.jsonValue();
    assert.ok(Math.abs(at - 6) <= 1, `playing from ${at}`);
    // Space pauses the playing video.
    await page.keyboard.press(' ');
    await page.waitForFunction(() => document.querySelector('.viewer video').paused);

    await page.getByLabel('Search inside this video').fill('green');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    const marks = page.getByRole('group', { name: 'Matching moments on the timeline' }).getByRole('button');
    await marks.first().waitFor();
    assert.equal(await marks.first().getAttribute('data-second'), '3');
    await marks.first().click();
    await page.waitForFunction(() => Math.abs(document.querySelector('.viewer video').currentTime - 3) <= 1);

    await page.keyboard.press('Escape');
    await page.locator('.viewer').waitFor({ state: 'detached' });

    // The arrow keys step through the results: the blue photo and the video's blue moment.
    await page.goto('/?q=blue');
    await page.locator('.grid:not(.stale) button.result').first().click();
    const position = page.locator('.viewer .title span');
    await h.waitFor(async () => /^1 of 2/.test((await position.textContent()).trim()), { what: 'the first of two results' });
    await page.keyboard.press('ArrowRight');
    await h.waitFor(async () => /^2 of 2/.test((await position.textContent()).trim()), { what: 'the next result' });
    await page.keyboard.press('Escape');
    await page.locator('.viewer').waitFor({ state: 'detached' });
  });

  it('finds what looks like a video moment or a picture, from the viewer and from a tile, under an address of its own', async () => {
    const colours = (await app.api('GET', '/api/media?page_size=100')).body.data.list.find((m) => m.filename === 'colours.mp4');
    // From the viewer: the second the video stands at is the query.
    await page.goto('/?q=green&type=video');
    await page.locator('button.result').first().click();
    await page.waitForFunction(() => {
      const v = document.querySelector('.viewer video');
      return v && v.readyState >= 1 && !v.seeking && v.currentTime > 0;
    }, null, { polling: 'raf' });
    await page.keyboard.press(' ');
    await page.waitForFunction(() => document.querySelector('.viewer video').paused);
    await page.locator('.viewer').getByRole('button', { name: 'Find similar' }).click();
    await page.locator('.viewer').waitFor({ state: 'detached' });
    await page.waitForURL((url) => url.searchParams.get('like') === String(colours.id) && url.searchParams.has('t'));
    await page.getByRole('heading', { name: 'Similar to “colours.mp4” at 0:03' }).waitFor();
    const results = page.locator('.grid:not(.stale) button.result');
    await results.first().waitFor();
    assert.equal(await results.first().getAttribute('aria-label'), 'green.jpg');
    assert.equal(await page.locator(`button.result[data-media-id="${colours.id}"]`).count(), 0, 'the video itself is left out');

    // Back returns to the search it came from.
    await page.goBack();
    await page.getByRole('heading', { name: 'Results for “green”' }).waitFor();

    // From a library tile; the address survives a reload, and back and forward.
    await page.goto('/library');
    await tile('red.jpg').hover();
    await page.getByRole('button', { name: 'Find similar: red.jpg' }).click();
    await page.getByRole('heading', { name: 'Similar to “red.jpg”' }).waitFor();
    await results.first().waitFor();
    assert.equal(await results.first().getAttribute('aria-label'), 'colours.mp4, Moment at 0:00');
    assert.equal(await page.locator('button.result[aria-label="red.jpg"]').count(), 0, 'the picture itself is left out');
    await page.reload();
    await page.getByRole('heading', { name: 'Similar to “red.jpg”' }).waitFor();
    await page.goBack();
    await page.waitForURL((url) => url.pathname === '/library');
    await page.goForward();
    await page.getByRole('heading', { name: 'Similar to “red.jpg”' }).waitFor();

    // And from a result's own button.
    await results.first().hover();
    await page.getByRole('button', { name: 'Find similar: colours.mp4, Moment at 0:00' }).click();
    await page.getByRole('heading', { name: 'Similar to “colours.mp4” at 0:00' }).waitFor();
    await results.first().waitFor();
    assert.equal(await results.first().getAttribute('aria-label'), 'red.jpg');
  });

  it('searches by an uploaded picture and by a dropped one', async () => {
    const example = path.join(library, 'examples', 'green-example.png');
    h.makePicture(example, 'green', '64x64');
    await page.goto('/');
    await page.locator('input[type="file"]').setInputFiles(example);
    await page.getByRole('heading', { name: /green-example\.png/ }).waitFor();
    await page.getByRole('button', { name: 'Photos' }).click();
    await page.locator('.grid:not(.stale) button.result').first().waitFor();
    assert.equal(await page.locator('button.result').first().getAttribute('aria-label'), 'green.jpg');
    assert.equal(await page.locator('button.result[data-second]:not([data-second=""])').count(), 0, 'photos only');

    const bytes = [...fs.readFileSync(path.join(library, 'photos', 'yellow.jpg'))];
    await page.goto('/library');
    const transfer = await page.evaluateHandle((data) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(data)], 'dropped-yellow.jpg', { type: 'image/jpeg' }));
      return dt;
    }, bytes);
    await page.dispatchEvent('main', 'drop', { dataTransfer: transfer });
    await page.waitForURL((url) => url.pathname === '/');
    await page.getByRole('heading', { name: /dropped-yellow\.jpg/ }).waitFor();
    await page.locator('.grid:not(.stale) button.result').first().waitFor();
    assert.equal(await page.locator('button.result').first().getAttribute('aria-label'), 'yellow.jpg');
  });

  it('deletes a file from the library after confirmation', async () => {
    await page.goto('/library');
    await tile('yellow.jpg').hover();
    await page.getByRole('button', { name: 'Delete: yellow.jpg' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await tile('yellow.jpg').waitFor({ state: 'detached' });
    const answer = await app.api('GET', '/api/media?page_size=100');
    assert.ok(!answer.body.data.list.some((m) => m.filename === 'yellow.jpg'));
    assert.ok(fs.existsSync(path.join(library, 'photos', 'yellow.jpg')), 'the user\u2019s own file stays');
  });

  it('retries every failed file at once', async () => {
    // The damaged picture is replaced by a good one, so the retry can succeed.
    fs.rmSync(path.join(library, 'photos', 'broken.jpg'));
    h.makePicture(path.join(library, 'photos', 'broken.jpg'), 'magenta');
    await page.goto('/library');
    await page.getByRole('button', { name: 'Retry all failed (1)' }).click();
    await page.getByText('1 file is queued again.').waitFor();
    await h.waitFor(async () => (await tile('broken.jpg').getAttribute('data-status')) === 'indexed', { what: 'the retried file' });
    await page.getByRole('button', { name: /Retry all failed/ }).waitFor({ state: 'detached' });
  });

  it('shows a progress bar while a video is indexed', async () => {
    const slow = path.join(library, 'slow', 'long.avi');
    // Long enough that indexing it spans several of the interface's polls.
    h.makeSlowVideo(slow, 300);
    await page.goto('/imports');
    await page.getByLabel('File paths, one per line').fill(slow);
    await page.getByRole('button', { name: 'Import files' }).click();
    await page.goto('/library');
    const bar = tile('long.avi').getByRole('progressbar');
    const seen = new Set();
    await h.waitFor(async () => {
      if ((await tile('long.avi').getAttribute('data-status').catch(() => null)) === 'indexed') return true;
      const now = await bar.getAttribute('aria-valuenow', { timeout: 200 }).catch(() => null);
      if (now !== null) seen.add(Number(now));
      return false;
    }, { timeout: 420000, interval: 200, what: 'the long video to be indexed' });
    assert.ok(seen.size >= 2, `the bar moved: ${[...seen]}`);
    assert.ok([...seen].some((v) => v > 0 && v < 100), `a value between the ends: ${[...seen]}`);
    assert.match(await tile('long.avi').textContent(), /5:00/);
  });

  it('switches the interface to German and keeps the choice', async () => {
    await page.goto('/settings');
    await page.getByLabel('Language').selectOption('de');
    await page.getByRole('link', { name: 'Bibliothek' }).waitFor();
    assert.equal(await page.locator('html').getAttribute('lang'), 'de');
    await page.reload();
    await page.getByRole('heading', { name: 'Einstellungen' }).waitFor();
    await page.getByRole('link', { name: 'Bibliothek' }).click();
    await page.getByRole('heading', { name: 'Bibliothek' }).waitFor();
    // The models understand English: the German interface asks for English words where one types.
    assert.match(await page.getByLabel('Suche', { exact: true }).getAttribute('placeholder'), /Englisch.*a red sky/);
    await page.goto('/settings');
    await page.getByLabel('Sprache').selectOption('en');
    await page.getByRole('link', { name: 'Library' }).waitFor();
  });

  it('shows the same page after reloading a deep link', async () => {
    await page.goto('/library?status=indexed');
    await page.reload();
    await page.getByRole('heading', { name: 'Library' }).waitFor();
    assert.equal(await page.getByRole('button', { name: /^Indexed/ }).getAttribute('aria-pressed'), 'true');

    await page.goto('/?q=red');
    await page.reload();
    await page.getByRole('heading', { name: 'Results for “red”' }).waitFor();
    assert.equal(await page.getByLabel('Search', { exact: true }).inputValue(), 'red');
    assert.equal(await page.locator('button.result').first().getAttribute('aria-label'), 'red.jpg');

    // A path that names no page lands on the search page.
    await page.goto('/library/42');
    await page.waitForURL((url) => url.pathname === '/');
    await page.goBack();
    await page.getByRole('heading', { name: 'Results for “red”' }).waitFor();

    await page.getByRole('link', { name: 'Imports' }).click();
    await page.getByRole('heading', { name: 'Import', exact: true }).waitFor();
    await page.goBack();
    await page.getByRole('heading', { name: 'Results for “red”' }).waitFor();
  });

  it('writes screenshots of every page at both window sizes in light and dark, each page accessible', async () => {
    fs.mkdirSync(h.SCREENSHOTS, { recursive: true });
    const inaccessible = [];
    for (const [width, height] of [[1280, 800], [800, 600]]) {
      for (const colorScheme of ['light', 'dark']) {
        const { context, page: p } = await h.openPage(browser, app.origin, { width, height, colorScheme });
        const shot = async (name) => {
          await p.waitForLoadState('networkidle');
          await p.waitForTimeout(150);
          await p.screenshot({ path: path.join(h.SCREENSHOTS, `${name}-${width}x${height}-${colorScheme}.png`) });
          for (const problem of await h.accessibilityProblems(p)) inaccessible.push(`${name} ${width}x${height} ${colorScheme}: ${problem}`);
        };
        await p.goto('/');
        await shot('search-empty');
        await p.goto('/?q=blue');
        await p.locator('button.result').first().waitFor();
        await shot('search-results');
        await p.locator('button.result[data-second="6"]').click();
        await p.locator('.viewer video').waitFor();
        await shot('viewer-video');
        await p.keyboard.press('Escape');
        // A "find similar" page, with one result's own button showing.
        const red = (await app.api('GET', '/api/media?page_size=100')).body.data.list.find((m) => m.filename === 'red.jpg');
        await p.goto(`/?like=${red.id}`);
        await p.locator('.grid:not(.stale) button.result').first().hover();
        await shot('search-similar');
        await p.goto('/library');
        await p.locator('article.tile').first().waitFor();
        await shot('library');
        await p.goto('/imports');
        await p.locator('article.job').first().waitFor();
        await shot('imports');
        await p.goto('/settings');
        await p.locator('[data-count="media"]').waitFor();
        await shot('settings');
        await context.close();
      }
    }
    assert.deepEqual(inaccessible, []);
  });

  it('signs out other devices from the settings after confirmation', async () => {
    await page.goto('/settings');
    await page.getByRole('button', { name: 'Sign out other devices' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Sign out other devices' }).click();
    await page.getByText('Other devices have been signed out. The new address is in the log.').waitFor();
  });

  it('resets the index from the settings after confirmation', async () => {
    await page.goto('/settings');
    await page.getByRole('button', { name: 'Reset the index' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Reset the index' }).click();
    await page.getByText(/The index has been reset: \d+ files removed\./).waitFor();
    await h.waitFor(async () => (await page.locator('[data-count="media"]').textContent()) === '0', { what: 'the count to drop' });
    await page.goto('/library');
    await page.getByText('Nothing here yet.').waitFor();
    assert.deepEqual(problems, [], 'no script errors on the way');
  });
});
