// The main page's right column at the main window's smallest size and at its
// default size, with results that carry many warnings: the layer list keeps
// whole rows in view, the warnings scroll in their own box, an open ink
// editor is whole below its row, and Apply and Cancel stay in the window.
// The results come from a status fixture, so the layout does not hang on
// what the engine makes of an artwork.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, startHost, openPage, json, until } from './harness.mjs';

let browser, host;
before(async () => {
  browser = await launch();
  host = await startHost();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const SIZES = [{ width: 1080, height: 640 }, { width: 1360, height: 820 }];
// The engine's own texts for a small artwork printed large at 65 LPI.
const WARNINGS = [
  'LPI is high for 77 mesh: small dots will not hold. Use up to 48 LPI or a finer mesh.',
  'Resolution is too low for this LPI: halftone dots will be rough. Enlarge the document or lower the LPI.',
  'Effective resolution is below 200 DPI at this print size. Upscale the image first or reduce the print width.',
  'Low-resolution image enlarged 4x to print at 300 DPI.',
];

function doneWith(layerCount, warn) {
  const layers = [];
  for (let i = 0; i < layerCount; i++) {
    const rgb = [(60 + 37 * i) & 255, (200 - 23 * i) & 255, (90 + 51 * i) & 255];
    layers.push({ name: `Ink ${i + 1} #${rgb.map((v) => v.toString(16).padStart(2, '0')).join('').toUpperCase()} ~PMS ${7400 + i} C`, k: i + 1, rgb, cov: 5 + i });
  }
  return {
    state: 'done', progress: 1, stage: '', seconds: 0.8,
    result: { W2: 480, H2: 500, F: 2, filmDpi: 244, dE: 2.8, substrate: [255, 255, 255], undo: 0, warn, layers },
  };
}

// A separated job at `viewport` whose result has layerCount layers and the
// given warnings.
async function separated(viewport, layerCount, warn = WARNINGS) {
  const done = doneWith(layerCount, warn);
  const fixtures = {
    info: (r) => json(r, { w: 240, h: 250, ow: 240, oh: 250, name: 'Stripes', acm: 30, settings: { lpi: 65 } }),
    original: (r) => r.abort(),
    'run?': (r) => r.fulfill({ body: 'ok' }),
    status: (r) => json(r, done),
    'view?': (r) => r.abort(),
  };
  const session = await openPage(browser, host, 'index.html', { viewport, fixtures });
  const { page, rec } = session;
  await until(() => rec.messages.includes('log?ui ready'), 15000, 'ui ready');
  await page.locator('#run').click();
  await until(async () => /^Done in/.test(await page.locator('#stage').textContent()), 15000, 'the run');
  await until(async () => (await page.locator('#layers .layer').count()) === layerCount, 15000, 'the layer rows');
  return session;
}

// What of the right column lies whole inside the window (and, for rows,
// inside the list's own box).
function measure(page) {
  return page.evaluate(() => {
    const inWindow = (b) => b.top >= -0.5 && b.left >= -0.5 && b.bottom <= innerHeight + 0.5 && b.right <= innerWidth + 0.5;
    const inside = (b, o) => b.top >= o.top - 0.5 && b.bottom <= o.bottom + 0.5;
    const rect = (e) => e.getBoundingClientRect();
    const list = rect(document.getElementById('layers'));
    const rows = [...document.querySelectorAll('#layers .layer')];
    const panel = document.querySelector('#layers .panel');
    const sel = document.querySelector('#layers .layer.sel .title');
    const box = document.getElementById('warnings');
    return {
      wholeRows: rows.filter((r) => inside(rect(r), list) && inWindow(rect(r))).length,
      apply: inWindow(rect(document.getElementById('apply'))),
      cancel: inWindow(rect(document.getElementById('cancel'))),
      warningsBox: inWindow(rect(box)),
      warningsScroll: box.scrollHeight > box.clientHeight + 0.5,
      panel: panel ? inside(rect(panel), list) && inWindow(rect(panel)) : null,
      title: sel ? inside(rect(sel), list) && inWindow(rect(sel)) : null,
    };
  });
}

test('the layer list keeps four whole rows, or all of them, whatever the warnings; Apply and Cancel stay in view', async () => {
  for (const viewport of SIZES) {
    for (const [layerCount, warn, rows] of [[7, WARNINGS, 4], [12, WARNINGS.concat(WARNINGS), 4], [3, WARNINGS, 3], [6, [], 4]]) {
      const what = `${viewport.width}x${viewport.height}, ${layerCount} layers, ${warn.length} warnings`;
      const { page, context } = await separated(viewport, layerCount, warn);
      const m = await measure(page);
      assert.ok(m.wholeRows >= rows, `${what}: ${m.wholeRows} whole rows in view`);
      assert.ok(m.apply && m.cancel, `${what}: Apply and Cancel in the window`);
      if (warn.length) {
        assert.ok(m.warningsBox, `${what}: the warnings box in the window`);
        // Every warning can be reached in the box itself.
        const last = await page.evaluate(() => {
          const box = document.getElementById('warnings');
          box.scrollTop = box.scrollHeight;
          const b = box.getBoundingClientRect(), w = box.lastElementChild.getBoundingClientRect();
          return w.top >= b.top - 0.5 && w.bottom <= b.bottom + 0.5;
        });
        assert.ok(last, `${what}: the last warning scrolled into its box`);
        assert.equal((await measure(page)).wholeRows, m.wholeRows, `${what}: scrolling the warnings moved the list`);
      }
      await context.close();
    }
  }
});

test('an open ink editor is whole below its row at every row, and stays so when the window shrinks', async () => {
  for (const viewport of SIZES) {
    const { page, context } = await separated(viewport, 7);
    // The top row, one in the middle and the bottom one (the first plate).
    for (const i of [6, 3, 0]) {
      await page.locator(`#layers .layer[data-i="${i}"]`).click();
      await until(() => page.locator('#layers .panel').isVisible(), 5000, 'the editor');
      const m = await measure(page);
      const what = `${viewport.width}x${viewport.height}, row ${i}`;
      assert.equal(m.panel, true, `${what}: the editor is whole in the list`);
      assert.equal(m.title, true, `${what}: the ink's name is in view`);
      assert.ok(m.apply && m.cancel, `${what}: Apply and Cancel in the window`);
    }
    await context.close();
  }
  // Open on the bottom row at the default size, where the list without
  // warnings below has room to spare; then the window goes to its smallest.
  const { page, context } = await separated(SIZES[1], 7, []);
  await page.locator('#layers .layer[data-i="0"]').click();
  await until(() => page.locator('#layers .panel').isVisible(), 5000, 'the editor');
  await page.setViewportSize(SIZES[0]);
  await until(async () => {
    const m = await measure(page);
    return m.panel && m.title && m.apply;
  }, 5000, 'the editor whole after the window shrank');
  await context.close();
});
