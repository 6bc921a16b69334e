// The import page explains, in the reader's language, why the program's own data directory (or a
// folder holding it) cannot be imported, and nothing is imported.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, it } from 'node:test';
import * as h from './harness.mjs';

const REFUSALS = [
  ['en-US', 'Folder path', 'Import', "This folder holds Larkmoor's own data: its thumbnails and frames are never imported."],
  ['de-DE', 'Ordnerpfad', 'Importieren', 'Dieser Ordner enthält Larkmoors eigene Daten: Seine Vorschaubilder und Einzelbilder werden nie importiert.'],
];

describe('own data directory', h.needsProgramAndModels(), () => {
  it('is refused with a reason in English and German, for itself and for the folder holding it', async () => {
    const app = await h.startApp({ models: false });
    const browser = await h.launchBrowser();
    try {
      for (const [locale, label, submit, text] of REFUSALS) {
        for (const folder of [app.dataDir, path.dirname(app.dataDir)]) {
          // A fresh page each time, so that the reason shown is the answer to this very folder.
          const { context, page, problems } = await h.openPage(browser, app.origin, { locale });
          await page.goto('/imports');
          await page.getByLabel(label, { exact: true }).fill(folder);
          await page.getByRole('button', { name: submit, exact: true }).click();
          await page.getByRole('alert').filter({ hasText: text }).waitFor();
          assert.deepEqual(problems, [], `${locale} ${folder}`);
          await context.close();
        }
      }
      assert.equal((await app.api('GET', '/api/media/import')).body.data.total, 0);
    } finally {
      await browser.close();
      await app.stop();
    }
  });
});
