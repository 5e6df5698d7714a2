// The layer list and the ink editor against the real host core with its
// stand-in engine of known plates: the list order, the editing requests and
// what the page does with their answers, undo, Escape and the shortcuts, and
// a failed apply.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { renameSync, writeFileSync, rmSync, existsSync, readFileSync } from 'node:fs';
import { launch, startHost, openPage, until, advanceUntil, quiet, delivered } from './harness.mjs';

let browser, host;
before(async () => {
  browser = await launch();
  host = await startHost({ engine: 'test' });
});
afterEach(async () => {
  await fetch(host.url + 'message', { method: 'POST', body: 'cancel' });
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const edits = (rec) => rec.requests.filter((p) => p.startsWith('edit?'));
const status = async () => (await fetch(host.url + 'status')).json();
const titles = (page) => page.locator('#layers .layer .title').allTextContents();
const rowOf = (page, i) => page.locator(`#layers .layer[data-i="${i}"]`);

// A job, the main page, and one finished separation of the stand-in engine
// (four plates: red, green, blue, line art).
async function separated(opts = {}) {
  await host.sendJob({ w: 40, h: 30, name: 'Stand-in' });
  const session = await openPage(browser, host, 'index.html', opts);
  const { page, rec } = session;
  await until(() => rec.messages.includes('log?ui ready'));
  await page.locator('#run').click();
  if (opts.clock) {
    await advanceUntil(page, 250, async () => /^Done in/.test(await page.locator('#stage').textContent()), 'the run');
  }
  await until(async () => /^Done in/.test(await page.locator('#stage').textContent()), 30000, 'the run');
  return session;
}

test('the layer list shows the last plate first, named as title and subtitle', async () => {
  const { page, context, rec } = await separated();
  const layers = (await status()).result.layers;
  assert.equal(layers.length, 4);
  const split = (n) => (n.includes(' ~') ? [n.slice(0, n.indexOf(' ~')), n.slice(n.indexOf('~') + 1).trim()] : [n, '']);
  assert.deepEqual(await titles(page), layers.map((l) => split(l.name)[0]).reverse());
  assert.deepEqual(await page.locator('#layers .layer .subtitle').allTextContents(), layers.map((l) => split(l.name)[1]).reverse());
  assert.deepEqual(await page.locator('#layers .layer .cov').allTextContents(), layers.map((l) => l.cov.toFixed(1) + '%').reverse());
  assert.equal(await page.locator('#st-screens').textContent(), '4 screens');
  assert.equal(await page.locator('#st-de').textContent(), '1.3');
  assert.equal(await page.locator('#inks option').first().textContent(), 'Auto · 3 inks');
  assert.equal(await page.locator('#undo').isDisabled(), true);
  assert.equal(await page.locator('#run .lbl').textContent(), 'Separate again');
  assert.deepEqual(rec.errors, []);
  await context.close();
});

test('dragging a row sends moveto and moves its visibility; dropping on itself sends nothing', async () => {
  const { page, context, rec } = await separated();
  const before = (await status()).result.layers.map((l) => l.name);
  await rowOf(page, 0).locator('.eye').click();  // hide plate 0
  await rowOf(page, 0).dragTo(rowOf(page, 2));
  await until(() => edits(rec).length === 1);
  assert.equal(edits(rec)[0], 'edit?op=moveto&i=0&j=2');
  await until(async () => (await status()).result.undo === 1);
  const after = (await status()).result.layers.map((l) => l.name);
  assert.deepEqual(after, [before[1], before[2], before[0], before[3]]);
  await until(async () => (await rowOf(page, 2).locator('.title').textContent()) === before[0].split(' ~')[0]);
  // The hidden plate is hidden at its new place, and selected there.
  assert.ok(await rowOf(page, 2).evaluate((e) => e.classList.contains('hidden-layer') && e.classList.contains('sel')));
  assert.ok(!(await rowOf(page, 0).evaluate((e) => e.classList.contains('hidden-layer'))));
  assert.ok(await page.locator('#layers .panel').isVisible());
  assert.equal(await page.locator('#undo').isDisabled(), false);
  assert.equal(await page.locator('.edited-note').textContent(), 'Inks edited. "Separate again" starts over from the original.');
  // A real drag within the row (one that does not move is a click): the
  // drop is handled, and it would have sent its edit by then.
  await quiet(page);
  await page.evaluate(() => {
    window.__drops = 0;
    document.addEventListener('drop', () => window.__drops++, true);
  });
  await rowOf(page, 1).dragTo(rowOf(page, 1), { sourcePosition: { x: 20, y: 10 }, targetPosition: { x: 80, y: 12 } });
  await until(() => page.evaluate(() => window.__drops === 1), 15000, 'the drop');
  await quiet(page);
  assert.equal(edits(rec).length, 1);
  await context.close();
});

test('merge, delete, colour and undo send their edits and follow the answers', async () => {
  const { page, context, rec } = await separated();
  const names = (await status()).result.layers.map((l) => l.name.split(' ~')[0]);
  // Merge plate 1 into plate 3: the target is selected at its new place, 2.
  await rowOf(page, 1).click();
  const merge = page.locator('#layers .panel select');
  assert.deepEqual(await merge.locator('option').allTextContents(), ['Merge into…', names[3], names[2], names[0]]);
  await merge.selectOption('3');
  await until(() => edits(rec).length === 1);
  assert.equal(edits(rec)[0], 'edit?op=merge&i=1&j=3');
  await until(async () => (await titles(page)).length === 3);
  assert.ok(await rowOf(page, 2).evaluate((e) => e.classList.contains('sel')));
  assert.equal(await rowOf(page, 2).locator('.title').textContent(), names[3]);

  // A colour typed in the hex field, applied on Enter, once.
  const hex = page.locator('#layers .panel input').first();
  await hex.fill('12345');
  await hex.press('Enter');
  assert.ok(await hex.evaluate((e) => e.classList.contains('bad')));
  await hex.fill('ff0000');
  await hex.press('Enter');
  await until(() => edits(rec).length === 2);
  assert.equal(edits(rec)[1], 'edit?op=color&i=2&r=255&g=0&b=0');
  await until(async () => (await status()).result.layers[2].name.includes('#FF0000'));
  await quiet(page);  // the answer has rebuilt the panel
  assert.equal(edits(rec).length, 2, 'the same colour is not applied twice');

  // R, G, B fields: rounded and limited.
  await rowOf(page, 0).click();
  const [, r, g, b] = await page.locator('#layers .panel input').all();
  await page.locator('#layers .panel').evaluate((p) => {
    const [, r, g, b] = p.querySelectorAll('input');
    r.value = '300';
    g.value = '12.6';
    b.value = '';
  });
  await b.press('Enter');
  await until(() => edits(rec).length === 3);
  assert.equal(edits(rec)[2], 'edit?op=color&i=0&r=255&g=13&b=0');

  // Ctrl+Z in a field is the field's own; outside it undoes.
  await b.focus();
  await page.keyboard.press('Control+z');
  await quiet(page);
  assert.equal(edits(rec).length, 3);
  await page.keyboard.press('Escape');  // leaves the field
  await until(async () => !(await page.evaluate(() => document.activeElement && document.activeElement.tagName === 'INPUT')));
  await page.keyboard.press('Control+z');
  await until(() => edits(rec).length === 4);
  assert.equal(edits(rec)[3], 'edit?op=undo');
  await until(async () => (await status()).result.undo === 2);

  // Delete clears the selection.
  await rowOf(page, 1).click();
  await page.locator('#layers .panel button', { hasText: 'Delete ink' }).click();
  await until(() => edits(rec).length === 5);
  assert.equal(edits(rec)[4], 'edit?op=delete&i=1');
  await until(async () => (await titles(page)).length === 2);
  assert.equal(await page.locator('#layers .layer.sel').count(), 0);
  for (let n = 6; n <= 8; n++) {
    await page.locator('#undo').click();
    await until(() => edits(rec).length === n);
    await until(async () => (await status()).result.undo === 8 - n);
  }
  await until(() => page.locator('#undo').isDisabled(), 15000, 'undo disabled');
  assert.equal((await status()).result.layers.length, 4);
  await until(async () => (await titles(page)).length === 4);
  await page.keyboard.press('Control+z');
  await quiet(page);
  assert.equal(edits(rec).length, 8, 'no undo without anything to undo');
  assert.deepEqual(rec.errors, []);
  await context.close();
});

test('a failed edit request is logged', async () => {
  let fail = true;
  const { page, context, rec } = await separated({ fixtures: { 'edit?': (route) => (fail ? route.abort() : route.continue()) } });
  await rowOf(page, 0).click();
  await page.locator('#layers .panel button', { hasText: 'Delete ink' }).click();
  await until(() => rec.messages.some((m) => m.startsWith('log?edit failed ')));
  await until(() => /\] ui: edit failed /.test(host.log()));
  fail = false;
  await context.close();
});

test('Escape ends pick mode, then leaves a field, then clears the selection, then cancels', async () => {
  const { page, context, rec } = await separated();
  await rowOf(page, 2).click();
  await page.locator('#layers .panel input').first().focus();
  await page.locator('#layers .panel button', { hasText: 'Pick from image' }).click();
  assert.ok(await page.locator('#pick-hint').isVisible());
  await page.locator('#layers .panel input').first().focus();
  const cancels = () => rec.messages.filter((m) => m === 'cancel').length;
  await page.keyboard.press('Escape');
  assert.ok(!(await page.locator('#pick-hint').isVisible()));
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'INPUT');
  await page.keyboard.press('Escape');
  assert.notEqual(await page.evaluate(() => document.activeElement.tagName), 'INPUT');
  assert.equal(await page.locator('#layers .layer.sel').count(), 1);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#layers .layer.sel').count(), 0);
  await delivered(page);
  assert.equal(cancels(), 0);
  await page.keyboard.press('Escape');
  await until(() => cancels() === 1);
  await until(() => rec.answers.some((a) => a.close === 'main'));
  await context.close();
});

test('a failed apply is noticed: the user can apply again, and Ctrl+Enter applies', async () => {
  const { page, context, rec } = await separated({ clock: true });
  // A file in place of the job folder: the host cannot write the layers.
  const aside = host.jobDir + '.aside';
  renameSync(host.jobDir, aside);
  writeFileSync(host.jobDir, 'in the way');
  try {
    await page.locator('#apply').click();
    assert.equal(await page.locator('#stage').textContent(), 'Sending layers to Affinity…');
    assert.equal(await page.locator('#apply').isDisabled(), true);
    await until(() => rec.answers.length > 0 && rec.messages.includes('apply'));
    assert.equal((await status()).state, 'done');
    await page.clock.runFor(1500);
    await until(async () => (await page.locator('#stage').textContent()) !== 'Sending layers to Affinity…', 15000, 'the re-check');
    assert.equal(await page.locator('#stage').textContent(), 'Could not send the layers to Affinity. Try again, or cancel.');
    assert.equal(await page.locator('#apply').isDisabled(), false);
  } finally {
    rmSync(host.jobDir);
    renameSync(aside, host.jobDir);
  }
  await page.keyboard.press('Control+Enter');
  await until(() => rec.answers.some((a) => a.close === 'main'));
  assert.ok(existsSync(host.jobDir + '/result.txt'));
  assert.match(readFileSync(host.jobDir + '/result.txt', 'utf8'), /ok=1/);
  await page.clock.runFor(1500);
  await until(async () => (await page.locator('#stage').textContent()) === 'Layers sent to Affinity.', 15000, 'sent');
  assert.equal(await page.locator('#apply').isDisabled(), true);
  await context.close();
});
