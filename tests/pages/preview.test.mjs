// The main page's print simulation against the real host core and its
// stand-in engine: which view? answers are painted (never a stale one, one
// of the wrong size, or one from before a run or an edit), one underlay per
// visibility change, the 4096-pixel cap, pick mode, the divider, the
// fabric, the texture, zoom limits and an empty region.
//
// The stand-in engine on a 40 x 30 job: plate 0 red (220, 40, 40) on the
// left half, plate 1 green on the top half, plate 2 a blue disc of radius
// 7.5 job pixels at the centre, plate 3 a line-art frame 1.5 job pixels wide.
// So job pixel (10, 22) is red and (30, 22) is the white fabric.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launch, startHost, openPage, forward, until, quiet } from './harness.mjs';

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

const JOB = { w: 40, h: 30 };
const isUnderlay = (p) => p.startsWith(`view?vx=0&vy=0&vw=${JOB.w}&vh=${JOB.h}&ow=${JOB.w}&oh=${JOB.h}&`);
const isView = (p) => p.startsWith('view?');
const sizeOf = (p) => [Number(/[?&]ow=(\d+)/.exec(p)[1]), Number(/[?&]oh=(\d+)/.exec(p)[1])];
const magenta = (p, less = 0) => {
  const [w, h] = sizeOf(p);
  const b = Buffer.alloc(w * h * 4 - less);
  for (let i = 0; i + 3 < b.length; i += 4) b.set([255, 0, 255, 255], i);
  return b;
};
const octets = (route, body) => route.fulfill({ status: 200, contentType: 'application/octet-stream', body });

// view? requests wait in `held` until the test answers them, unless `pass`
// says to forward them to the host at once.
function viewGate(pass = () => true) {
  const held = [];
  return {
    held,
    handler: (route, path) => (pass(path) ? forward(route, host, path) : held.push({ route, path })),
  };
}

async function separated(opts = {}) {
  await host.sendJob({ ...(opts.job || JOB), name: 'Preview' });
  const session = await openPage(browser, host, 'index.html', opts);
  const { page, rec } = session;
  await until(() => rec.messages.includes('log?ui ready'));
  await page.locator('#run').click();
  await until(async () => /^Done in/.test(await page.locator('#stage').textContent()), 30000, 'the run');
  return session;
}

// The canvas pixel over job pixel (jx, jy) and whole-canvas colour counts.
const jobPixel = (page, jx, jy) =>
  page.evaluate(([x, y]) => {
    const px = Math.floor(W / 2 + (x + 0.5 - cx) * z), py = Math.floor(H / 2 + (y + 0.5 - cy) * z);
    return [...ctx.getImageData(px, py, 1, 1).data];
  }, [jx, jy]);
const countColour = (page, rgb) =>
  page.evaluate((c) => {
    const d = ctx.getImageData(0, 0, W, H).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] === c[0] && d[i + 1] === c[1] && d[i + 2] === c[2] && d[i + 3] === 255) n++;
    return n;
  }, rgb);
const clientOf = (page, jx, jy) =>
  page.evaluate(([x, y]) => {
    const r = canvas.getBoundingClientRect();
    return [r.left + (W / 2 + (x + 0.5 - cx) * z) / dpr, r.top + (H / 2 + (y + 0.5 - cy) * z) / dpr];
  }, [jx, jy]);

test('a stale answer, or one of the wrong size, is never painted', async () => {
  const gate = viewGate((p) => isUnderlay(p));
  const { page, context, rec } = await separated({ fixtures: { 'view?': gate.handler } });
  await until(() => gate.held.length === 1, 15000, 'the first tile request');
  const first = gate.held.shift();
  const vp = await page.locator('#viewport').boundingBox();
  await page.mouse.move(vp.x + vp.width / 2, vp.y + vp.height / 2);
  await page.mouse.wheel(0, -200);
  await until(() => gate.held.length >= 1, 15000, 'the second tile request');
  assert.equal(gate.held.length, 1, gate.held.map((h) => h.path).join(' '));
  const second = gate.held.shift();
  await forward(second.route, host, second.path);
  await until(async () => !(await page.locator('#rendering').isVisible()));
  await octets(first.route, magenta(first.path));  // answered last, asked first
  await quiet(page);
  assert.equal(await countColour(page, [255, 0, 255]), 0, 'the stale tile was painted');
  assert.deepEqual(await jobPixel(page, 10, 22), [220, 40, 40, 255]);

  await page.locator('#fit').click();
  await until(() => gate.held.length === 1);
  const third = gate.held.shift();
  await octets(third.route, magenta(third.path, 4));
  await quiet(page);
  assert.equal(await countColour(page, [255, 0, 255]), 0, 'a short tile was painted');

  // The latest answer of the right size is painted (the check above can see).
  await page.mouse.move(vp.x + vp.width / 2, vp.y + vp.height / 2);
  await page.mouse.wheel(0, -200);
  await until(() => gate.held.length === 1);
  const fourth = gate.held.shift();
  await octets(fourth.route, magenta(fourth.path));
  await quiet(page);
  assert.ok((await countColour(page, [255, 0, 255])) > 0, 'the latest tile was not painted');
  assert.ok(rec.requests.filter(isView).every((p) => !/e[+-]?\d/.test(p)), 'a number with an exponent');
  await context.close();
});

test('each visibility change fetches one underlay; pans and zooms fetch none', async () => {
  const { page, context, rec } = await separated();
  await until(() => rec.requests.filter(isUnderlay).length === 1);
  assert.match(rec.requests.find(isUnderlay), /&mask=15&fr=255&fg=255&fb=255$/);
  const viewport = page.locator('#viewport');
  const box = await viewport.boundingBox();
  // Each zoom and the pan is drawn (its tile asked and painted) before the
  // count: an underlay asked by any of them would have been asked by then.
  for (const dy of [-120, 240, -120]) {
    const views = rec.requests.filter(isView).length;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, dy);
    await quiet(page);
    assert.ok(rec.requests.filter(isView).length > views, 'the zoom was not drawn');
  }
  const views = rec.requests.filter(isView).length;
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 40, box.y + box.height / 2 + 10, { steps: 4 });
  await page.mouse.up();
  await quiet(page);
  assert.ok(rec.requests.filter(isView).length > views, 'the pan was not drawn');
  assert.equal(rec.requests.filter(isUnderlay).length, 1);

  await page.locator('#layers .layer[data-i="0"] .eye').click();
  await until(() => rec.requests.filter(isUnderlay).length === 2);
  assert.match(rec.requests.filter(isUnderlay)[1], /&mask=14&/);
  await quiet(page);
  const tiles = rec.requests.filter(isView).length;
  await page.locator('#fit').click();
  await page.mouse.move(box.x + 100, box.y + 100);
  await page.mouse.wheel(0, -100);
  await quiet(page);
  assert.ok(rec.requests.filter(isView).length > tiles, 'the fit and zoom were not drawn');
  assert.equal(rec.requests.filter(isUnderlay).length, 2);
  // Plate 0 hidden: the fabric shows where it was.
  assert.deepEqual(await jobPixel(page, 10, 22), [255, 255, 255, 255]);
  await context.close();
});

test('an underlay or tile asked for before an edit or a run is never painted after it', async () => {
  // Underlays are held; tiles are answered short, so only an underlay could
  // paint the result.
  const held = [];
  let statusGate = null;
  const fixtures = {
    'view?': (route, path) => (isUnderlay(path) ? held.push({ route, path }) : octets(route, Buffer.alloc(4))),
    status: async (route, path) => {
      if (statusGate) await statusGate;
      return forward(route, host, path);
    },
  };
  const { page, context, rec } = await separated({ fixtures });
  await until(() => held.length === 1);
  // A colour edit shows a new picture with the same key: the held underlay
  // belongs to the old one, so the page asks again.
  await page.locator('#layers .layer[data-i="2"]').click();
  const hex = page.locator('#layers .panel input').first();
  await hex.fill('#00FF00');
  await hex.press('Enter');
  await until(() => held.length === 2, 15000, 'a new underlay after the edit');
  assert.equal(held[0].path, held[1].path);
  await octets(held[0].route, magenta(held[0].path));
  await quiet(page, 1);  // all answered and painted but the new underlay
  assert.equal(await countColour(page, [255, 0, 255]), 0, 'the pre-edit underlay was painted');

  // A run starts while the new underlay is on its way: its answer is dropped,
  // and nothing is requested while the run goes.
  let release;
  statusGate = new Promise((r) => (release = r));
  await page.locator('#run').click();
  await until(() => rec.requests.filter((p) => p.startsWith('run?')).length === 2);
  const viewsAtStart = rec.requests.filter(isView).length;
  await octets(held[1].route, magenta(held[1].path));
  const box = await page.locator('#viewport').boundingBox();
  await page.mouse.move(box.x + 200, box.y + 200);
  await page.mouse.down();
  await page.mouse.move(box.x + 260, box.y + 220, { steps: 3 });
  await page.mouse.up();
  await page.locator('#fit').click();
  // The pan and the fit are drawn while the status answer is held: only that
  // one is out, and no redraw is left waiting.
  await quiet(page, 1);
  assert.equal(rec.requests.filter(isView).length, viewsAtStart, 'a view? during the run');
  assert.equal(await countColour(page, [255, 0, 255]), 0, 'an answer from before the run was painted');
  statusGate = null;
  release();
  await until(async () => /^Done in/.test(await page.locator('#stage').textContent()), 30000, 'the second run');
  await until(() => held.length === 3, 15000, 'the underlay of the new result');
  await context.close();
});

test('a canvas wider than 4096 device pixels asks for at most 4096 and paints the tile', async () => {
  // 400 x 300: fitted at 6 device pixels per CSS pixel, the job is about
  // 4300 device pixels wide.
  const big = { w: 400, h: 300 };
  const underlay = (p) => p.startsWith('view?vx=0&vy=0&vw=400&vh=300&ow=400&oh=300&');
  const gate = viewGate((p) => !underlay(p));
  const { page, context, rec } = await separated({ job: big, deviceScaleFactor: 6, fixtures: { 'view?': gate.handler } });
  assert.ok((await page.evaluate(() => W)) > 4096);
  await until(() => rec.requests.filter((p) => isView(p) && !underlay(p)).length >= 1);
  for (const p of rec.requests.filter(isView)) {
    const [ow, oh] = sizeOf(p);
    assert.ok(ow <= 4096 && oh <= 4096, p);
  }
  const [ow, oh] = sizeOf(rec.requests.find((p) => isView(p) && !underlay(p)));
  const [W, H, z] = await page.evaluate(() => [W, H, z]);
  assert.equal(ow, 4096);
  assert.equal(oh, Math.round(Math.round(300 * z) * (4096 / Math.round(400 * z))), 'in proportion');
  await until(async () => !(await page.locator('#rendering').isVisible()), 20000, 'the tile');
  await quiet(page, 1);  // the underlay is held
  assert.deepEqual(await jobPixel(page, 100, 220), [220, 40, 40, 255]);
  assert.deepEqual(await jobPixel(page, 300, 220), [255, 255, 255, 255]);
  await context.close();
});

test('pick mode returns the source colour under the pointer and only inside the job', async () => {
  const { page, context, rec } = await separated();
  const original = Buffer.from(await (await fetch(host.url + 'original')).arrayBuffer());
  await page.locator('#layers .layer[data-i="1"]').click();
  await page.locator('#layers .panel button', { hasText: 'Pick from image' }).click();
  assert.ok(await page.locator('#pick-hint').isVisible());
  assert.equal(await page.locator('#pick-hint').textContent(), 'Click the image to pick a color · Esc to cancel');
  const box = await page.locator('#viewport').boundingBox();
  await page.mouse.click(box.x + 4, box.y + 4);
  assert.ok(await page.locator('#pick-hint').isVisible());
  const editsBefore = rec.requests.filter((p) => p.startsWith('edit?')).length;
  const [x, y] = await clientOf(page, 33, 7);
  await page.mouse.click(x, y);
  assert.ok(!(await page.locator('#pick-hint').isVisible()));
  const p = (7 * JOB.w + 33) * 4;
  await until(() => rec.requests.filter((q) => q.startsWith('edit?')).length === editsBefore + 1);
  assert.equal(rec.requests.filter((q) => q.startsWith('edit?')).pop(),
    `edit?op=color&i=1&r=${original[p]}&g=${original[p + 1]}&b=${original[p + 2]}`);
  await context.close();
});

test('the divider shows the source left of it, stays within 2 % and 98 %, and Hold shows the source', async () => {
  const { page, context } = await separated();
  await quiet(page);
  const original = Buffer.from(await (await fetch(host.url + 'original')).arrayBuffer());
  const src = [...original.subarray((22 * JOB.w + 10) * 4, (22 * JOB.w + 10) * 4 + 3), 255];
  const shown = () => page.locator('#divider').evaluate((d) => !d.hidden);
  assert.ok(!(await shown()));
  // The divider moves with the next repaint.
  await page.locator('#split').click();
  await quiet(page);
  assert.ok(await shown());
  assert.deepEqual(await page.locator('#divider .tag').allTextContents(), ['Original', 'Separated']);
  const vp = await page.locator('#viewport').boundingBox();
  const drag = async (toX) => {
    const g = await page.locator('#grip').boundingBox();
    await page.mouse.move(g.x + g.width / 2, g.y + g.height / 2);
    await page.mouse.down();
    await page.mouse.move(toX, g.y + g.height / 2, { steps: 3 });
    await page.mouse.up();
    await quiet(page);
  };
  const left = () => page.locator('#divider').evaluate((d) => d.style.left);
  await drag(vp.x - 50);
  assert.equal(await left(), '2%');
  await drag(vp.x + vp.width + 50);
  assert.equal(await left(), '98%');
  // Job pixel 10 lies left of 30 % of the width and right of 10 %.
  const [jx] = await clientOf(page, 10, 22);
  assert.ok(jx > vp.x + 0.1 * vp.width && jx < vp.x + 0.3 * vp.width);
  await drag(vp.x + 0.3 * vp.width);
  // The source preview is drawn smoothed: within a level or two.
  const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 2);
  assert.ok(near(await jobPixel(page, 10, 22), src));
  assert.deepEqual(await jobPixel(page, 30, 22), [255, 255, 255, 255]);
  await drag(vp.x + 0.1 * vp.width);
  assert.deepEqual(await jobPixel(page, 10, 22), [220, 40, 40, 255]);
  await page.locator('#split').click();
  await quiet(page);
  assert.ok(!(await shown()));

  const hold = await page.locator('#hold').boundingBox();
  await page.mouse.move(hold.x + 5, hold.y + 5);
  await page.mouse.down();
  await quiet(page);
  assert.ok(near(await jobPixel(page, 10, 22), src));
  await page.mouse.up();
  await quiet(page);
  assert.deepEqual(await jobPixel(page, 10, 22), [220, 40, 40, 255]);
  await context.close();
});

test('fabric swatches recolour the fabric; the texture switch is kept and shades it', async () => {
  const { page, context, rec } = await separated();
  await until(async () => !(await page.locator('#rendering').isVisible()));
  await page.getByRole('button', { name: 'Black', exact: true }).last().click();
  await until(() => rec.requests.some((p) => isView(p) && p.endsWith('&mask=15&fr=0&fg=0&fb=0')));
  await quiet(page);
  assert.deepEqual(await jobPixel(page, 30, 22), [0, 0, 0, 255], 'black fabric');
  await page.getByRole('button', { name: 'White', exact: true }).last().click();
  await quiet(page);
  assert.deepEqual(await jobPixel(page, 30, 22), [247, 247, 245, 255], 'white fabric');

  assert.equal(await page.evaluate(() => localStorage.getItem('ik-tex')), null);
  await page.locator('#texture').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('ik-tex')), '1');
  await until(() => page.evaluate(() => tex !== null));
  await quiet(page);
  const shaded = await page.evaluate(() => {
    const d = ctx.getImageData(W / 2 + 100, H / 2 - 50, 40, 40).data;
    const seen = new Set();
    for (let i = 0; i < d.length; i += 4) seen.add(d[i]);
    return seen.size;
  });
  assert.ok(shaded > 5, `texture shades: ${shaded} levels`);
  await page.reload();
  await until(() => page.evaluate(() => document.getElementById('texture').classList.contains('on')));
  await page.locator('#texture').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('ik-tex')), '0');
  await context.close();
});

test('zoom stays within 0.02 and 24 and keeps the point under the pointer; a view off the job asks nothing', async () => {
  const { page, context, rec } = await separated();
  const box = await page.locator('#viewport').boundingBox();
  const [px, py] = (await clientOf(page, 12, 9)).map(Math.round);
  await page.mouse.move(px, py);
  const under = () => page.evaluate(([x, y]) => {
    const r = canvas.getBoundingClientRect();
    return [cx + ((x - r.left) * dpr - W / 2) / z, cy + ((y - r.top) * dpr - H / 2) / z];
  }, [px, py]);
  const [bx, by] = await under();
  assert.ok(Math.abs(bx - 12.5) < 0.1 && Math.abs(by - 9.5) < 0.1, `${bx}, ${by}`);
  for (let i = 0; i < 10; i++) await page.mouse.wheel(0, -1000);
  await quiet(page);
  assert.equal(await page.locator('#zoom').textContent(), '2400%');
  const [ux, uy] = await under();
  assert.ok(Math.abs(ux - bx) < 1e-9 && Math.abs(uy - by) < 1e-9, `${ux}, ${uy}`);
  for (let i = 0; i < 10; i++) await page.mouse.wheel(0, 3000);
  await quiet(page);
  assert.equal(await page.locator('#zoom').textContent(), '2%');

  await page.locator('#z100').click();
  assert.equal(await page.locator('#zoom').textContent(), '100%');
  await page.locator('#viewport').dblclick();
  const fitted = await page.evaluate(() => [z, cx, cy, fit, W, H]);
  assert.deepEqual(fitted.slice(1, 4), [20, 15, true]);
  assert.ok(Math.abs(fitted[0] - 0.94 * Math.min(fitted[4] / 40, fitted[5] / 30)) < 1e-9);
  await page.locator('#fit').click();
  await quiet(page);
  // A pan that may still show a corner of the job, then one well off it: the
  // redraw of that pan and the one on release ask nothing.
  await page.mouse.move(box.x + 10, box.y + 10);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width - 10, box.y + box.height - 10, { steps: 2 });
  await quiet(page);
  const before = rec.requests.filter(isView).length;
  await page.mouse.move(box.x + box.width + 900, box.y + box.height + 900, { steps: 2 });
  await quiet(page);
  await page.mouse.up();
  await quiet(page);
  assert.equal(rec.requests.filter(isView).length, before);
  assert.equal(await page.evaluate(() => ctx.getImageData(0, 0, W, H).data.some((v) => v !== 0)), false);
  await context.close();
});
