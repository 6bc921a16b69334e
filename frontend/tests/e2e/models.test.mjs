// Without the models the program still serves the interface, and the interface says what is
// missing and where the models belong; the same in German.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import * as h from './harness.mjs';

const ready = fs.existsSync(path.join(h.BUILD, 'larkmoor')) && fs.existsSync(path.join(h.REPO, 'frontend', 'dist', 'index.html'));

describe('without the models', { skip: ready ? false : 'needs build/larkmoor and frontend/dist' }, () => {
  let app;
  let browser;

  before(async () => {
    app = await h.startApp({ models: false });
    browser = await h.launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('shows a banner that names the missing models and their folder, in both languages', async (t) => {
    if (!(await h.serverFeatures(app)).models) {
      t.skip('the server does not report the models\u2019 state');
      return;
    }
    const { page, problems } = await h.openPage(browser, app.origin, { width: 800, height: 600 });
    await page.goto('/?q=red');
    const banner = page.getByRole('alert').filter({ hasText: 'The AI models are missing' });
    await banner.waitFor();
    const text = await banner.textContent();
    assert.match(text, /picture model, text model/);
    assert.ok(text.includes(path.join(app.home, '.larkmoor', 'fastembed_cache')), text);
    // The search itself fails and points at the banner instead of showing a server message.
    await page.getByText('Search needs the AI models').waitFor();
    await page.screenshot({ path: path.join(h.SCREENSHOTS, 'models-missing-800x600-light.png') });

    await app.api('PUT', '/api/settings/language', { value: 'de' });
    await page.reload();
    await page.getByRole('alert').filter({ hasText: 'Die KI-Modelle fehlen' }).waitFor();
    assert.deepEqual(problems, []);
  });
});

/** Screenshots of the page as it stands at 800 × 600 in light and dark, and what axe finds in each. */
async function shoot(page, name) {
  const found = [];
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await page.screenshot({ path: path.join(h.SCREENSHOTS, `${name}-800x600-${colorScheme}.png`) });
    for (const problem of await h.accessibilityProblems(page)) found.push(`${name} ${colorScheme}: ${problem}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  return found;
}

const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');

describe('downloading the models from the banner', { skip: ready ? false : 'needs build/larkmoor and frontend/dist' }, () => {
  let hub;
  let app;
  let browser;
  let page;
  let problems;
  let library;
  const banner = () => page.locator('section.banner');

  before(async () => {
    hub = await h.startHub({ padVision: 4000000 });
    app = await h.startApp({ models: false, env: { HF_ENDPOINT: hub.url } });
    browser = await h.launchBrowser();
    ({ page, problems } = await h.openPage(browser, app.origin, { width: 800, height: 600 }));
    // Pictures imported before the models arrive wait for them and are indexed once they do.
    library = h.tempDir('library');
    for (const colour of ['red', 'blue']) h.makePicture(path.join(library, `${colour}.jpg`), colour);
    const started = await app.api('POST', '/api/media/import/folder', { folder: library });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    await h.waitFor(async () => (await app.api('GET', `/api/media/import/${started.body.data.job_id}`)).body?.data?.status !== 'scanning', {
      what: 'the import to end',
    });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await hub?.stop();
    if (library) fs.rmSync(library, { recursive: true, force: true });
  });

  it('offers the download with its size before it has started', async () => {
    await page.goto('/');
    await banner().locator('.download[data-state="idle"]').waitFor();
    assert.match(await banner().getByRole('button', { name: /^Download the models/ }).textContent(), /^Download the models \(about \d+ MB\)$/);
  });

  it('shows an import before the models as waiting for them, nothing as damaged', async () => {
    // One more picture, imported from the page: its card does not send it to a queue it is not in.
    h.makePicture(path.join(library, 'green.jpg'), 'green');
    await page.goto('/imports');
    await page.getByLabel('File paths, one per line').fill(path.join(library, 'green.jpg'));
    await page.getByRole('button', { name: 'Import files' }).click();
    await page.getByText('They will be indexed by themselves as soon as the models are there.').waitFor();
    assert.equal(await page.getByText('Their indexing shows in the queue at the top of the page.').count(), 0);
    const queue = (await app.api('GET', '/api/media/queue-status')).body.data;
    assert.equal(queue.waiting_for_models_count, 3);
    assert.equal(queue.error_count, 0);
    // The worker has taken them and set them aside, none failed: the banner counts no queue.
    await page.locator('.queue[role="status"]').getByText('3 files wait for the models').waitFor();
    assert.equal(await page.getByText(/files? left in the queue/).count(), 0);

    await page.goto('/library');
    for (const name of ['red.jpg', 'blue.jpg', 'green.jpg']) {
      await page.locator(`article.tile[aria-label="${name}"] .state`, { hasText: 'Waiting for the models' }).waitFor();
    }
    assert.equal(await page.locator('article.tile[data-status="error"]').count(), 0);
    assert.equal(await page.getByText(/damaged/).count(), 0);
    const inaccessible = await shoot(page, 'models-waiting');
    await app.api('PUT', '/api/settings/language', { value: 'de' });
    await page.reload();
    await page.locator('article.tile[aria-label="red.jpg"] .state', { hasText: 'Wartet auf die Modelle' }).waitFor();
    await page.locator('.queue[role="status"]').getByText('3 Dateien warten auf die Modelle').waitFor();
    await app.api('PUT', '/api/settings/language', { value: 'en' });
    assert.deepEqual(inaccessible, []);
  });

  it('explains a refused download with its next step and the technical detail, and tries again', async () => {
    await page.goto('/');
    await banner().getByRole('heading', { name: 'The AI models are missing' }).waitFor();
    const inaccessible = await shoot(page, 'models-offer');
    await hub.control({ status: { 'Qdrant/clip-ViT-B-32-vision/model.onnx': 503 } });
    const download = banner().getByRole('button', { name: /^Download the models/ });
    // Pressed from the keyboard.
    await download.focus();
    await page.keyboard.press('Enter');
    await banner().getByText('The model hub refused the download.').waitFor();
    await banner().getByText('Try again later.').waitFor();
    const detail = await banner().locator('.download .detail').textContent();
    assert.match(detail, /503/);
    // The keyboard stays on the control that took the pressed one's place.
    assert.equal(await focusedText(page), 'Try again');
    inaccessible.push(...(await shoot(page, 'models-download-failed')));

    // Slow enough that the progress can be watched and the download cancelled halfway.
    await hub.control({ reset: true });
    await hub.control({ rate: 200000 });
    await banner().getByRole('button', { name: 'Try again' }).click();
    const bar = banner().getByRole('progressbar', { name: 'Downloading the AI models' });
    await bar.waitFor();
    await h.waitFor(async () => Number(await bar.getAttribute('aria-valuenow')) > 0, { what: 'the bar to move' });
    const numbers = banner().locator('.numbers');
    // The real size replaces the estimate once the hub has told it: 5.0 MB of the padded models.
    await h.waitFor(async () => /^\d+(\.\d)? of 5\.0 MB/.test(await numbers.textContent()), { what: 'the amount in MB' });
    await h.waitFor(async () => /KB\/s|MB\/s/.test(await numbers.textContent()), { what: 'the speed' });
    await h.waitFor(async () => /about \d+ seconds? left/.test(await numbers.textContent()), { what: 'the time left' });
    assert.equal(await banner().getByRole('button', { name: 'I already have them' }).count(), 0, 'no import while downloading');
    inaccessible.push(...(await shoot(page, 'models-download-running')));

    const cancel = banner().getByRole('button', { name: 'Cancel' });
    await cancel.focus();
    await page.keyboard.press('Enter');
    await banner().getByText(/^The download was cancelled\./).waitFor();
    assert.equal(await focusedText(page), 'Resume download');
    assert.equal((await app.api('GET', '/api/models/download')).body.data.state, 'cancelled');
    inaccessible.push(...(await shoot(page, 'models-download-cancelled')));
    assert.deepEqual(inaccessible, []);
  });

  it('resumes in German, goes away when the models are in, and the search then answers', async () => {
    await app.api('PUT', '/api/settings/language', { value: 'de' });
    await page.reload();
    await banner().getByText(/^Der Download wurde abgebrochen\./).waitFor();
    const sent = (await hub.stats()).sent['Qdrant/clip-ViT-B-32-vision/model.onnx'];
    await hub.control({ rate: 0 });
    await banner().getByRole('button', { name: 'Download fortsetzen' }).click();
    await page.getByRole('status').filter({ hasText: 'Die KI-Modelle sind installiert. Larkmoor kann jetzt indizieren und suchen.' }).waitFor();
    await banner().waitFor({ state: 'detached' });
    // Resumed where the cancel left it rather than from the start.
    const starts = (await hub.stats()).starts['Qdrant/clip-ViT-B-32-vision/model.onnx'];
    assert.ok(starts.length === 1 || starts.at(-1) > 0, `range starts ${JSON.stringify(starts)} after ${sent} bytes`);

    // The pictures that waited for the models are indexed by themselves now, and found.
    await h.waitFor(async () => (await app.api('GET', '/api/media?status=indexed')).body?.data?.total === 3, {
      what: 'the waiting pictures to be indexed',
    });
    await page.getByLabel('Suche', { exact: true }).fill('red');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Ergebnisse für „red“' }).waitFor();
    assert.equal(await page.locator('button.result').first().getAttribute('aria-label'), 'red.jpg');
    assert.equal(await page.getByText('Die Suche braucht die KI-Modelle').count(), 0);
    assert.deepEqual(problems, []);
  });
});

describe('taking the models from a folder in the browser', { skip: ready && h.modelsPresent() ? false : 'needs build/larkmoor, frontend/dist and the generated test models' }, () => {
  let app;
  let browser;
  let empty;

  before(async () => {
    app = await h.startApp({ models: false });
    browser = await h.launchBrowser();
    empty = h.tempDir('no-models');
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    if (empty) fs.rmSync(empty, { recursive: true, force: true });
  });

  it('says why a folder does not do, installs what a folder holds, and the banner goes once both are in', async () => {
    const { page, problems } = await h.openPage(browser, app.origin, { width: 800, height: 600 });
    const banner = page.locator('section.banner');
    await page.goto('/?q=red');
    await page.getByText('Search needs the AI models').waitFor();
    const open = banner.getByRole('button', { name: 'I already have them' });
    assert.equal(await open.getAttribute('aria-expanded'), 'false');
    await open.click();
    assert.equal(await open.getAttribute('aria-expanded'), 'true');
    const field = banner.getByRole('textbox', { name: 'Folder with the models' });
    // The field takes the keyboard; Enter submits it.
    await h.waitFor(() => field.evaluate((el) => el === document.activeElement), { what: 'the field to take the focus' });
    await page.keyboard.type('/nowhere/at/all');
    await page.keyboard.press('Enter');
    await banner.getByText('This folder does not exist.').waitFor();
    await banner.getByText('Folder not found: /nowhere/at/all').waitFor();
    assert.equal(await field.getAttribute('aria-invalid'), 'true');

    await field.fill(empty);
    await banner.getByRole('button', { name: 'Use these models' }).click();
    await banner.getByText('No model files were found in this folder.').waitFor();
    const inaccessible = await shoot(page, 'models-import-failed');

    // One model's folder: that model is installed, the other is still asked for.
    await field.fill(path.join(h.MODELS, 'models--Qdrant--clip-ViT-B-32-vision'));
    await banner.getByRole('button', { name: 'Use these models' }).click();
    await banner.getByText('The picture model was installed.').waitFor();
    await banner.getByText('No text model was found in this folder.').waitFor();
    await h.waitFor(async () => /Missing: text model\./.test(await banner.textContent()), { what: 'the banner to ask for the text model only' });
    inaccessible.push(...(await shoot(page, 'models-import-partly')));
    assert.deepEqual(inaccessible, []);

    // In German, the whole model cache.
    await app.api('PUT', '/api/settings/language', { value: 'de' });
    await page.reload();
    await banner.getByText('Es fehlt: Textmodell.').waitFor();
    await banner.getByRole('button', { name: 'Ich habe sie schon' }).click();
    await banner.getByRole('textbox', { name: 'Ordner mit den Modellen' }).fill(h.MODELS);
    await banner.getByRole('button', { name: 'Diese Modelle verwenden' }).click();
    await page.getByRole('status').filter({ hasText: 'Die KI-Modelle sind installiert. Larkmoor kann jetzt indizieren und suchen.' }).waitFor();
    await banner.waitFor({ state: 'detached' });
    assert.equal((await app.api('GET', '/api/media/queue-status')).body.data.models.text.state, 'ready');

    // The search that failed for want of the models runs again by itself: an empty library finds
    // nothing, and says so.
    await page.getByRole('heading', { name: 'Nichts gefunden' }).waitFor();
    assert.equal(await page.getByText('Die Suche braucht die KI-Modelle').count(), 0);
    assert.deepEqual(problems, []);
  });

  it('in the desktop window asks the native folder picker instead of a typed path', async () => {
    const windowApp = await h.startApp({ models: false });
    try {
      const { context, page, problems } = await h.openPage(browser, windowApp.origin, { width: 800, height: 600 });
      // The window's script bridge, answering the folder picker with the test models' cache.
      await context.addInitScript((folder) => {
        window.larkmoor = {
          set_title: async () => null,
          open_folder_dialog: async () => folder,
          open_file_dialog: async () => [],
        };
      }, h.MODELS);
      await page.goto('/');
      const banner = page.locator('section.banner');
      const open = banner.getByRole('button', { name: 'I already have them' });
      await open.click();
      await page.getByRole('status').filter({ hasText: 'The AI models are installed. Larkmoor can now index and search.' }).waitFor();
      await banner.waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('textbox', { name: 'Folder with the models' }).count(), 0);
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await windowApp.stop();
    }
  });
});
