// Developer aid, not a test: screenshots of both pages at the program's
// window sizes, against pagehost, into the folder given (default /tmp/shots).
//   PAGEHOST=build/tests/harness/pagehost node tests/pages/shots.mjs [DIR]
import { mkdirSync } from 'node:fs';
import { launch, startHost, openPage, json, until, answered, quiet } from './harness.mjs';

// A tee artwork: a sun disc, a bar of text-like strokes and a soft ramp.
function artwork(w, h) {
  const px = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      const dx = x - w / 2, dy = y - h * 0.42, r = Math.hypot(dx, dy);
      let c = [0, 0, 0, 0];
      if (r < h * 0.3) c = [250, 120 + Math.round((dy / h) * 200), 40, 255];
      if (r < h * 0.3 && Math.sin(y / 9) > 0.6) c = [200, 30, 60, 255];
      if (y > h * 0.78 && y < h * 0.9 && x > w * 0.15 && x < w * 0.85 && Math.sin(x / 7) > -0.2) c = [20, 30, 40, 255];
      if (r > h * 0.3 && r < h * 0.33) c = [20, 30, 40, 255];
      px.set(c, i);
    }
  return px;
}

// Eight flat stripes with dark outlines: printed 30 cm wide at 65 LPI it
// gives seven inks and four warnings.
function stripes(w, h) {
  const inks = [[230, 57, 70], [244, 162, 97], [233, 196, 106], [42, 157, 143], [38, 70, 83], [131, 56, 236], [58, 134, 255], [255, 190, 11]];
  const px = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const band = Math.min(7, Math.floor((y * 8) / h));
      const top = Math.floor((band * h) / 8), bottom = Math.floor(((band + 1) * h) / 8);
      const edge = x < 3 || x >= w - 3 || y < top + 3 || y >= bottom - 3;
      px.set(edge ? [20, 20, 24, 255] : [...inks[band], 255], (y * w + x) * 4);
    }
  return px;
}

const dir = process.argv[2] || '/tmp/shots';
mkdirSync(dir, { recursive: true });
const browser = await launch();
const host = await startHost();
try {
  {
    const { page, context } = await openPage(browser, host, 'start.html');
    await answered(page);
    await page.screenshot({ path: `${dir}/start-waiting.png` });
    await context.close();
  }
  {
    const fixtures = {
      setup: (r) => json(r, { connected: true, ago: 300 }),
      contact: (r) => json(r, { nama: 'Zelvane', whatsapp: '6281234567', email: 'help@zelvane.com', website: 'https://zelvane.com' }),
      update: (r) => json(r, { current: '1.0', latest: '1.1', notes: 'Faster raster runs and a sharper preview.', url: 'https://zelvane.com/inkra' }),
    };
    const { page, context } = await openPage(browser, host, 'start.html', { fixtures, storage: { 'ik-setup-step': '2' } });
    await answered(page);
    await page.screenshot({ path: `${dir}/start-connected.png` });
    await page.locator('#toggle-steps').click();
    await page.screenshot({ path: `${dir}/start-steps.png` });
    await page.locator('#faq-button').click();
    await page.locator('summary').first().click();
    await page.screenshot({ path: `${dir}/start-faq.png` });
    await context.close();
  }
  {
    await host.sendJob({ w: 900, h: 700, name: 'Tiger tee front', cm: 28, pixels: artwork(900, 700) });
    const { page, context, rec } = await openPage(browser, host, 'index.html');
    await until(() => rec.messages.includes('log?ui ready'));
    await quiet(page);
    await page.screenshot({ path: `${dir}/main-before.png` });
    await page.getByRole('button', { name: 'Raster' }).click();
    await page.waitForFunction(() => /^Done in/.test(document.getElementById('stage').textContent), null, { timeout: 20000 });
    await quiet(page);
    await page.screenshot({ path: `${dir}/main-raster.png` });
    await page.locator('#texture').click();
    await page.locator('#z100').click();
    await until(() => page.evaluate(() => tex !== null));
    await quiet(page);
    await page.screenshot({ path: `${dir}/main-texture.png` });
    await page.locator('#texture').click();
    await page.locator('#fit').click();
    await page.locator('#split').click();
    await quiet(page);
    await page.screenshot({ path: `${dir}/main-divider.png` });
    await page.locator('#split').click();
    // A separation with the real engine.
    await page.getByRole('button', { name: 'HueSplit', exact: true }).click();
    await page.locator('#run').click();
    await page.waitForFunction(() => /^(Done in|Failed)/.test(document.getElementById('stage').textContent), null, { timeout: 120000 });
    await quiet(page);
    await page.screenshot({ path: `${dir}/main-inks.png` });
    await page.locator('.layer').nth(1).click();
    await quiet(page);
    await page.screenshot({ path: `${dir}/main-edit.png` });
    await context.close();
  }
  {
    // The stand-in engine's plates: quick, several inks.
    const test = await startHost({ engine: 'test' });
    try {
      await test.sendJob({ w: 900, h: 700, name: 'Stand-in plates', cm: 30, pixels: artwork(900, 700) });
      const { page, context, rec } = await openPage(browser, test, 'index.html');
      await until(() => rec.messages.includes('log?ui ready'));
      await page.locator('#run').click();
      await page.waitForFunction(() => /^Done in/.test(document.getElementById('stage').textContent), null, { timeout: 20000 });
      await quiet(page);
      await page.screenshot({ path: `${dir}/main-plates.png` });
      await page.getByRole('button', { name: 'Heather grey' }).click();
      await page.locator('#texture').click();
      await until(() => page.evaluate(() => tex !== null));
      await quiet(page);
      await page.screenshot({ path: `${dir}/main-plates-texture.png` });
      await page.locator('#texture').click();
      await page.locator('#layers .layer').nth(1).click();
      await page.locator('#layers .layer').nth(3).locator('.eye').click();
      await page.locator('#split').click();
      await quiet(page);
      await page.screenshot({ path: `${dir}/main-plates-edit.png` });
      const wide = await page.evaluate(() => W);
      await page.setViewportSize({ width: 1100, height: 700 });
      await until(() => page.evaluate((w) => W !== w, wide), 15000, 'the resized canvas');
      await quiet(page);
      await page.screenshot({ path: `${dir}/main-narrow.png` });
      await context.close();
    } finally {
      await test.stop();
    }
  }
  // The right column at the main window's smallest and default sizes, with
  // a result of many warnings, then with an ink editor open.
  for (const viewport of [{ width: 1080, height: 640 }, { width: 1360, height: 820 }]) {
    await fetch(host.url + 'message', { method: 'POST', body: 'cancel' });  // any job still held
    await host.sendJob({ w: 240, h: 250, name: 'Stripes', cm: 30, pixels: stripes(240, 250) });
    const { page, context } = await openPage(browser, host, 'index.html', { viewport });
    await page.waitForFunction(() => document.getElementById('source').textContent !== '');
    await page.locator('#lpi').selectOption('65');
    await page.locator('#run').click();
    await page.waitForFunction(() => /^(Done in|Failed)/.test(document.getElementById('stage').textContent), null, { timeout: 120000 });
    await page.waitForFunction(() => document.getElementById('rendering').hidden);
    const size = `${viewport.width}x${viewport.height}`;
    await page.screenshot({ path: `${dir}/main-${size}.png` });
    await page.locator('#layers .layer').nth(2).click();
    await page.waitForFunction(() => document.querySelector('#layers .panel'));
    await page.screenshot({ path: `${dir}/main-${size}-editor.png` });
    await context.close();
  }
} finally {
  await browser.close();
  await host.stop();
}
