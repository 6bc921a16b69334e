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
