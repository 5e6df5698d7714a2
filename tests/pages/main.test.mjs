// The main page against the real host core: start-up from info, the run?
// query, the control rules, raster re-runs, the run and apply paths and the
// keyboard. Raster mode runs the real engine; results with several plates
// come from fixtures where the host cannot make them.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, startHost, openPage, json, forward, until, advanceUntil, answered } from './harness.mjs';

let browser, host;
before(async () => {
  browser = await launch();
  host = await startHost();
});
// Whatever a test left, the next one starts without a held job.
afterEach(async () => {
  await fetch(host.url + 'message', { method: 'POST', body: 'cancel' });
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const DEFAULT_RUN =
  'run?mode=0&knock=50&mesh=77&bg=0&cm=30&inks=12&lpi=45&angle=22.5&eff=2&lib=0&ub=1&ubd=100&ubc=-1&hw=0&line=1&clean=1&film=0&hires=1&tiff=0';
const runs = (rec) => rec.requests.filter((p) => p.startsWith('run?'));
const stage = (page) => page.locator('#stage').textContent();
const ready = (rec) => until(() => rec.messages.includes('log?ui ready'), 15000, 'ui ready');

test('start-up takes the settings from info and sends them whole with run?', async () => {
  await host.sendJob({ w: 40, h: 30, name: 'Logo' });
  const { page, context, rec } = await openPage(browser, host, 'index.html');
  await ready(rec);
  assert.equal(await page.title(), 'Inkra');
  assert.equal(await page.locator('#source').textContent(), 'Source: Logo · 40×30 px');
  assert.equal(await page.locator('#cm').inputValue(), '30');
  assert.equal(await page.locator('#cm option:checked').textContent(), '30 cm · 11.8"');
  const [cw, ch] = await page.evaluate(() => [canvas.width, canvas.height]);
  assert.equal(await page.locator('#zoom').textContent(), Math.round(0.94 * Math.min(cw / 40, ch / 30) * 100) + '%');
  await page.getByRole('button', { name: 'Separate colors' }).click();
  await until(() => runs(rec).length === 1);
  assert.equal(runs(rec)[0], DEFAULT_RUN);
  // Choosing a count sends it with eff=1; Auto sends eff=2 and inks=12.
  await until(async () => !(await page.locator('#run').isDisabled()), 30000, 'run end');
  await page.locator('#inks').selectOption('7');
  await page.keyboard.press('Control+r');
  await until(() => runs(rec).length === 2);
  assert.match(runs(rec)[1], /&inks=7&lpi=45&angle=22\.5&eff=1&/);
  await until(async () => !(await page.locator('#run').isDisabled()), 30000, 'run end');
  await page.locator('#inks').selectOption('auto');
  await page.locator('#run').click();
  await until(() => runs(rec).length === 3);
  assert.match(runs(rec)[2], /&inks=12&lpi=45&angle=22\.5&eff=2&/);
  await until(async () => !(await page.locator('#run').isDisabled()), 30000, 'run end');
  assert.deepEqual(rec.outside, []);
  assert.deepEqual(rec.errors, []);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Escape');
  await until(() => rec.answers.some((a) => a.close === 'main'));
  await context.close();
});

test('an info of mode 1 and odd values comes back as the page rules say', async () => {
  const doc = {
    w: 3000, h: 2000, ow: 30, oh: 20, name: 'Tee', acm: 33.3,
    settings: { bg: 1, cm: 30, inks: 7, lpi: 62, angle: 45, mode: 1, knock: 20, mesh: 110, eff: 1, lib: 1, ub: 0, line: 0,
      clean: 0, film: 1, hires: 0, tiff: 1, ubd: 40, ubc: 20, hw: 1 },
  };
  const fixtures = { info: (r) => json(r, doc), 'run?': (r) => r.fulfill({ body: 'ok' }) };
  const { page, context, rec } = await openPage(browser, host, 'index.html', { fixtures });
  await ready(rec);
  assert.equal(await page.locator('.seg[data-key="mode"] .on').textContent(), 'HueSplit');
  assert.deepEqual(await page.locator('#cm option').allTextContents(), [
    '20 cm · 7.9"', '25 cm · 9.8"', '28 cm · 11.0"', '30 cm · 11.8"', '33 cm · 13.0"', '33.3 cm · auto', '35 cm · 13.8"',
    '38 cm · 15.0"', '40 cm · 15.7"', '45 cm · 17.7"', '50 cm · 19.7"',
  ]);
  assert.equal(await page.locator('#cm').inputValue(), '33.3');
  assert.equal(await page.locator('#cm').getAttribute('title'), 'Read from the layer size in your Affinity document');
  assert.equal(await page.locator('#lpi').inputValue(), '60');
  assert.equal(await page.locator('#inks').inputValue(), '7');
  await page.keyboard.press('Control+r');
  await until(() => runs(rec).length === 1);
  assert.equal(runs(rec)[0],
    'run?mode=0&knock=20&mesh=77&bg=1&cm=33.3&inks=7&lpi=60&angle=45&eff=1&lib=1&ub=1&ubd=100&ubc=-1&hw=0&line=0&clean=1&film=0&hires=1&tiff=0');
  await context.close();
});

test('the width the job started with stays in the list after another is chosen, and can be chosen again', async () => {
  const list = ['20 cm · 7.9"', '25 cm · 9.8"', '28 cm · 11.0"', '30 cm · 11.8"', '33 cm · 13.0"', '35 cm · 13.8"',
    '38 cm · 15.0"', '40 cm · 15.7"', '45 cm · 17.7"', '50 cm · 19.7"'];
  // The width read from the layer, and one from the last job's settings.
  for (const [acm, cm, text, at] of [[33.3, 30, '33.3 cm · auto', 5], [0, 27, '27 cm · 10.6"', 2]]) {
    const doc = { w: 300, h: 200, ow: 30, oh: 20, name: 'Tee', acm, settings: { cm } };
    const fixtures = { info: (r) => json(r, doc), 'run?': (r) => r.fulfill({ body: 'ok' }) };
    const { page, context, rec } = await openPage(browser, host, 'index.html', { fixtures });
    await ready(rec);
    const want = list.slice(0, at).concat([text], list.slice(at));
    const start = String(acm || cm);
    assert.deepEqual(await page.locator('#cm option').allTextContents(), want);
    assert.equal(await page.locator('#cm').inputValue(), start);
    for (const v of ['40', '20']) {
      await page.locator('#cm').selectOption(v);
      assert.deepEqual(await page.locator('#cm option').allTextContents(), want, `${text}, after choosing ${v}`);
      assert.equal(await page.locator('#cm').inputValue(), v);
    }
    await page.locator('#cm').selectOption(start);
    assert.equal(await page.locator('#cm option:checked').textContent(), text);
    await page.keyboard.press('Control+r');
    await until(() => runs(rec).length === 1);
    assert.match(runs(rec)[0], new RegExp('&cm=' + start.replace('.', '\\.') + '&'));
    await context.close();
  }
});

test('query numbers never carry an exponent', async () => {
  const { page, context, rec } = await openPage(browser, host, 'index.html');
  await ready(rec);
  const table = [
    [30, '30'], [22.5, '22.5'], [-1, '-1'], [0, '0'], [-0, '0'], [1e-7, '0.0000001'], [-2.5e-8, '-0.000000025'],
    [1.5e21, '1500000000000000000000'], [1e21, '1000000000000000000000'], [123456.789, '123456.789'], [NaN, '0'], [Infinity, '0'],
  ];
  for (const [v, s] of table) assert.equal(await page.evaluate((x) => qnum(x), v), s, String(v));
  await context.close();
});

test('leaving raster mode snaps the LPI to the list, the smaller on a tie', async () => {
  const { page, context, rec } = await openPage(browser, host, 'index.html', { clock: true, fixtures: { 'run?': (r) => r.fulfill({ body: 'ok' }) } });
  await ready(rec);
  for (const [raster, snapped] of [[62, '60'], [63, '65'], [15, '20'], [85, '75']]) {
    await page.getByRole('button', { name: 'Raster', exact: true }).click();
    assert.ok(await page.locator('#rlpi').isVisible());
    assert.ok(!(await page.locator('#lpi').isVisible()));
    await page.locator('#rlpi').evaluate((el, v) => {
      el.value = String(v);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, raster);
    assert.equal(await page.locator('#rlpi-val').textContent(), raster + ' LPI');
    await page.getByRole('button', { name: 'HueSplit', exact: true }).click();
    assert.equal(await page.locator('#lpi').inputValue(), snapped, `raster ${raster}`);
  }
  await context.close();
});

test('raster changes run 90 ms after the last one; changes during a run give one more run and the first result is never shown', async () => {
  // Printed 5 cm wide, so that a halftone cell of the real raster run is
  // larger than a film pixel.
  await host.sendJob({ w: 24, h: 16, name: 'Raster art', cm: 5 });
  // The first status answer is held: the run is still going while the user
  // keeps changing settings.
  let gate;
  const held = new Promise((r) => (gate = r));
  let statusCalls = 0;
  const first = {
    state: 'done', progress: 1, stage: '', seconds: 0.1,
    result: { W2: 24, H2: 16, F: 1, filmDpi: 300, dE: 0, substrate: [255, 255, 255], layers: [{ name: 'First run result', k: -3, rgb: [1, 2, 3], cov: 1 }], undo: 0, warn: [] },
  };
  const fixtures = {
    status: async (route, path) => {
      statusCalls++;
      if (statusCalls === 1) {
        await held;
        return json(route, first);
      }
      return forward(route, host, path);
    },
  };
  const { page, context, rec } = await openPage(browser, host, 'index.html', { clock: true, fixtures });
  await ready(rec);
  await page.getByRole('button', { name: 'Raster', exact: true }).click();
  assert.equal(await page.locator('#run .lbl').textContent(), 'Make raster');
  await page.clock.runFor(89);
  await answered(page);
  assert.equal(runs(rec).length, 0);
  await page.clock.runFor(1);
  await until(() => runs(rec).length === 1);
  assert.match(runs(rec)[0], /^run\?mode=2&knock=50&/);
  await until(() => statusCalls === 1);
  assert.equal(await stage(page), 'Starting…');
  // Three knockout moves during the run: no run? while it goes.
  for (const v of [60, 70, 80]) {
    await page.locator('#knock').evaluate((el, x) => {
      el.value = String(x);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, v);
    await page.clock.runFor(50);
  }
  await page.clock.runFor(200);
  await answered(page, 1);  // only the held status answer is out
  assert.equal(runs(rec).length, 1);
  gate();
  await until(() => runs(rec).length === 2, 15000, 'the second run');
  assert.match(runs(rec)[1], /^run\?mode=2&knock=80&/);
  await advanceUntil(page, 30, async () => /^Done in/.test(await stage(page)), 'the second run');
  assert.match(await stage(page), /^Done in \d+\.\d s$/);
  assert.equal(await page.locator('.layer .title').textContent(), 'Raster 45 LPI');
  assert.ok(!(await page.evaluate(() => window.__seen.some((t) => t && t.includes('First run result')))), 'the first result was shown');
  await page.clock.runFor(500);
  await answered(page);
  assert.equal(runs(rec).length, 2);
  assert.equal(await page.locator('#st-screens').textContent(), 'DTF / DTG');
  assert.equal(await page.locator('#st-de').textContent(), '–');
  assert.equal(await page.locator('#apply').isDisabled(), false);
  await page.locator('#cancel').click();
  await until(() => rec.answers.some((a) => a.close === 'main'));
  await context.close();
});

test('a run that starts nothing shows what the host reports', async () => {
  // No job is held: the host answers "ok" and stays idle.
  const { page, context, rec } = await openPage(browser, host, 'index.html', { clock: true });
  await ready(rec);
  await page.locator('#run').click();
  await until(() => runs(rec).length === 1);
  await until(async () => (await stage(page)) !== 'Starting…', 15000, 'a stage');
  assert.equal(await stage(page), 'Not started: no job from Affinity is open.');
  assert.equal(await page.locator('#run').isDisabled(), false);
  assert.equal(await page.locator('#apply').isDisabled(), true);
  await context.close();
});

test('a failed run shows the host error and keeps Apply disabled', async () => {
  await host.sendJob({ w: 8, h: 8, name: 'Tiny' });
  const { page, context, rec } = await openPage(browser, host, 'index.html', { clock: true });
  await ready(rec);
  // cm=0 is refused by the engine.
  await page.locator('#cm').evaluate((el) => {
    const o = document.createElement('option');
    o.value = '0';
    el.append(o);
    el.value = '0';
    el.dispatchEvent(new Event('change'));
  });
  await page.getByRole('button', { name: 'Raster', exact: true }).click();
  await page.clock.runFor(90);
  await advanceUntil(page, 30, async () => /^Failed/.test(await stage(page)), 'the failure');
  assert.equal(await stage(page), 'Failed: LPI and print width must be greater than 0.');
  assert.equal(await page.locator('#apply').isDisabled(), true);
  await page.locator('#cancel').click();
  await until(() => rec.answers.some((a) => a.close === 'main'));
  await context.close();
});

test('a hostile job name is shown as text', async () => {
  const name = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  await host.sendJob({ w: 10, h: 10, name });
  const { page, context, rec } = await openPage(browser, host, 'index.html');
  await ready(rec);
  assert.equal(await page.locator('#source').textContent(), 'Source: ' + name + ' · 10×10 px');
  assert.equal(await page.locator('#source img, #source b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.locator('#cancel').click();
  await until(() => rec.answers.some((a) => a.close === 'main'));
  await context.close();
});

test('knockout moves in raster mode send one run? 90 ms after the last move', async () => {
  const fixtures = { 'run?': (r) => r.fulfill({ body: 'ok' }), status: (r) => json(r, { state: 'idle', progress: 0, stage: '' }) };
  const { page, context, rec } = await openPage(browser, host, 'index.html', { clock: true, fixtures });
  await ready(rec);
  await page.getByRole('button', { name: 'Raster', exact: true }).click();
  await page.clock.runFor(90);
  await until(() => runs(rec).length === 1);
  for (const v of [10, 20, 30]) {
    await page.locator('#knock').evaluate((el, x) => {
      el.value = String(x);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, v);
    await page.clock.runFor(50);
  }
  await page.clock.runFor(39);
  await answered(page);
  assert.equal(runs(rec).length, 1);
  await page.clock.runFor(1);
  await until(() => runs(rec).length === 2);
  assert.match(runs(rec)[1], /^run\?mode=2&knock=30&/);
  assert.equal(await page.locator('#knock-val').textContent(), '30%');
  await page.clock.runFor(1000);
  await answered(page);
  assert.equal(runs(rec).length, 2);
  await context.close();
});

test('texts from outside reach the page as text: plate names, warnings, errors, version notes', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const done = {
    state: 'done', progress: 1, stage: '', seconds: 1.25,
    result: {
      W2: 20, H2: 20, F: 2, filmDpi: 299.6, dE: 2.45, substrate: [10, 20, 30], undo: 0, warn: [evil + ' warning'],
      layers: [{ name: evil + ' ~<b>PMS</b>', k: 1, rgb: [1, 2, 3], cov: 12.25 }, { name: 'Ink 2', k: 2, rgb: [4, 5, 6], cov: 0 }],
    },
  };
  let doc = done;
  const fixtures = {
    'run?': (r) => r.fulfill({ body: 'ok' }),
    status: (r) => json(r, doc),
    info: (r) => json(r, { w: 10, h: 10, ow: 10, oh: 10, name: 'x', acm: 0, settings: {} }),
    update: (r) => json(r, { current: '1.0', latest: '1.2', notes: evil, url: 'https://zelvane.example/1.2' }),
    'view?': (r) => r.abort(),
  };
  const { page, context, rec } = await openPage(browser, host, 'index.html', { fixtures });
  await ready(rec);
  await until(() => page.locator('#update').isVisible());
  assert.equal(await page.locator('#update-title').textContent(), 'Inkra 1.2 is available');
  assert.equal(await page.locator('#update-notes').textContent(), evil);
  await page.locator('#run').click();
  await until(async () => /^Done in/.test(await stage(page)));
  assert.equal(await stage(page), 'Done in 1.3 s');
  assert.deepEqual(await page.locator('#layers .layer .title').allTextContents(), ['Ink 2', evil]);
  assert.deepEqual(await page.locator('#layers .layer .subtitle').allTextContents(), ['', '<b>PMS</b>']);
  assert.deepEqual(await page.locator('#layers .layer .cov').allTextContents(), ['0.0%', '12.3%']);
  assert.equal(await page.locator('.warning').textContent(), evil + ' warning');
  assert.equal(await page.locator('#st-de').textContent(), '2.5');
  assert.equal(await page.locator('#st-dpi').textContent(), '300 DPI');
  assert.equal(await page.locator('#st-size').textContent(), '30 × 30.0 cm');
  assert.equal(await page.locator('#st-size').evaluate((e) => e.parentElement.title), '11.8 × 11.8 in');
  assert.equal(await page.locator('#st-screens').textContent(), '2 screens');
  doc = { state: 'error', progress: 0, stage: '', error: evil };
  await page.locator('#run').click();
  await until(async () => /^Failed/.test(await stage(page)));
  assert.equal(await stage(page), 'Failed: ' + evil);
  assert.equal(await page.locator('#layers img, #app b b, .warning img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // "Later" keeps this version quiet; a newer one shows again.
  await page.locator('#update-later').click();
  assert.ok(!(await page.locator('#update').isVisible()));
  assert.equal(await page.evaluate(() => localStorage.getItem('ik-skip-update')), '1.2');
  await page.locator('#update-download').evaluate((b) => b.click());
  await until(() => rec.messages.includes('openurl?https://zelvane.example/1.2'));
  const updates = rec.requests.filter((p) => p === 'update').length;
  await page.reload();
  await until(() => rec.requests.filter((p) => p === 'update').length === updates + 1, 15000, 'the reloaded page\'s update');
  await answered(page);
  assert.ok(!(await page.locator('#update').isVisible()));
  await context.close();
});

// Black art alone on a clear ground: on a white shirt it prints one black
// plate; on a black shirt without line art every colour is the shirt colour.
function blackArt(w, h) {
  const px = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const frame = x >= 4 && y >= 4 && x < w - 4 && y < h - 4 && !(x >= 7 && y >= 7 && x < w - 7 && y < h - 7);
      const disc = (x - w / 3) ** 2 + (y - h / 2) ** 2 < 64;
      if (frame || disc) px.set([0, 0, 0, 255], (y * w + x) * 4);
    }
  return px;
}

test('a re-run with nothing to print fails, and the last good result stays on show, editable and ready to apply', async () => {
  const w = 60, h = 40;
  await host.sendJob({ w, h, name: 'Black art', pixels: blackArt(w, h) });
  // Every view? answer the page asks for, after the failure, is kept.
  const views = [];
  let failed = false;
  const fixtures = {
    'view?': async (route, path) => {
      const r = await fetch(host.url + path);
      const body = Buffer.from(await r.arrayBuffer());
      if (failed) views.push(body.some((b) => b !== 0));
      return route.fulfill({ status: r.status, contentType: 'application/octet-stream', body });
    },
  };
  const { page, context, rec } = await openPage(browser, host, 'index.html', { fixtures });
  await ready(rec);
  // The host keeps the last settings of the process: set every one this needs.
  const lineArt = async (on) => {
    const sw = page.getByRole('switch', { name: 'Black line art' });
    if ((await sw.getAttribute('aria-checked')) !== String(on)) await sw.click();
  };
  await page.getByRole('button', { name: 'HueSplit', exact: true }).click();
  await page.locator('#cm').selectOption('30');
  await page.locator('.seg[data-key="bg"] button[data-v="0"]').click();
  await lineArt(true);
  await page.locator('#run').click();
  await until(async () => /^Done in/.test(await stage(page)), 30000, 'the first run');
  const titles = await page.locator('#layers .layer .title').allTextContents();
  assert.ok(titles.length >= 1);
  const screens = await page.locator('#st-screens').textContent();

  await page.locator('.seg[data-key="bg"] button[data-v="1"]').click();
  await lineArt(false);
  await page.locator('#run').click();
  await until(async () => /^Failed/.test(await stage(page)), 30000, 'the failed re-run');
  failed = true;
  assert.equal(await stage(page), 'Failed: Nothing to print: every colour of the artwork is the shirt colour.');
  assert.deepEqual(await page.locator('#layers .layer .title').allTextContents(), titles);
  assert.equal(await page.locator('#st-screens').textContent(), screens);
  assert.equal(await page.locator('#apply').isDisabled(), false);

  // The eye redraws from the host, which still draws that result.
  await page.locator('#layers .layer .eye').first().click();
  await page.locator('#layers .layer .eye').first().click();
  await until(() => views.length >= 2, 15000, 'the redraws');
  assert.ok(views.every((v) => v), 'a view? answered with transparent zeros');

  // An edit and its undo act on it; the error stays on show.
  await page.locator('#layers .layer').first().click();
  await page.locator('#layers .panel button', { hasText: 'Delete ink' }).click();
  await until(async () => (await page.locator('#layers .layer').count()) === titles.length - 1, 15000, 'the delete');
  assert.equal(await page.locator('#undo').isDisabled(), false);
  await page.locator('#undo').click();
  await until(async () => (await page.locator('#layers .layer').count()) === titles.length, 15000, 'the undo');
  assert.match(await stage(page), /^Failed: Nothing to print/);

  // Apply hands it over.
  await page.keyboard.press('Control+Enter');
  await until(() => rec.answers.some((a) => a.close === 'main'), 15000, 'the window to close');
  const answer = readFileSync(join(host.jobDir, 'result.txt'), 'utf8');
  assert.equal(answer.split('\n').filter((l) => l.startsWith('L|')).length, titles.length);
  assert.deepEqual(rec.errors, []);
  await context.close();
});
