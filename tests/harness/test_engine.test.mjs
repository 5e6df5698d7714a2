// pagehost --engine test: a quick deterministic ink separation with known
// plates, the preview and the ink edits over HTTP, and an apply that writes
// the edited plates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, tempRoot, sendJob, waitDone } from './pagehost_client.mjs';

test('the test engine gives its known plates', async () => {
  const t = tempRoot();
  const { child, url: urlPromise } = startHost(t.desktop, t.appdata, ['--engine', 'test']);
  try {
    const url = await urlPromise;
    await sendJob(url, t.job, 20, 10, Buffer.alloc(20 * 10 * 4, 255));
    assert.equal(await (await fetch(url + 'run?mode=0&line=1&bg=0')).text(), 'ok');
    const status = await waitDone(url);
    assert.equal(status.state, 'done', JSON.stringify(status));
    const r = status.result;
    assert.equal(r.W2, 40);
    assert.equal(r.H2, 20);
    assert.equal(r.F, 2);
    assert.deepEqual(r.substrate, [255, 255, 255]);
    assert.deepEqual(
      r.layers.map((l) => [l.k, l.rgb, l.cov]),
      [
        [1, [220, 40, 40], 50.0],
        [2, [40, 160, 60], 50.0],
        [3, [30, 60, 200], 10.0],
        [-2, [0, 0, 0], 14.5],
      ],
    );
    assert.match(r.layers[0].name, /^Ink 1 #DC2828 ~PMS /);
    assert.equal(r.layers[3].name, 'Ink Black Lineart');
    child.stdin.end();
    assert.equal((await once(child, 'exit'))[0], 0);
  } finally {
    child.kill();
    rmSync(t.root, { recursive: true, force: true });
  }
});

test('edits over HTTP reach the applied layers', async () => {
  const t = tempRoot();
  const { child, url: urlPromise } = startHost(t.desktop, t.appdata, ['--engine', 'test']);
  try {
    const url = await urlPromise;
    await sendJob(url, t.job, 20, 10, Buffer.alloc(20 * 10 * 4, 255));
    await fetch(url + 'run?mode=0&line=1&bg=0');
    assert.equal((await waitDone(url)).state, 'done');
    const edit = async (q) => (await fetch(url + 'edit?' + q)).json();

    let s = await edit('op=color&i=0&r=1&g=2&b=3&pms=Test%20Ink');
    assert.equal(s.result.layers[0].name, 'Ink 1 #010203 ~PMS Test Ink');
    s = await edit('op=merge&i=2&j=1'); // the disc into the top half
    assert.deepEqual(s.result.layers.map((l) => l.k), [1, 2, -2]);
    s = await edit('op=moveto&i=2&j=0');
    s = await edit('op=delete&i=1');
    s = await edit('op=undo');
    assert.deepEqual(s.result.layers.map((l) => l.k), [-2, 1, 2]);
    assert.equal(s.result.undo, 3);

    // The preview at one film pixel per output pixel, mask: the merged plate only.
    const view = Buffer.from(await (await fetch(url + 'view?vw=20&vh=10&ow=40&oh=20&mask=4')).arrayBuffer());
    assert.equal(view.length, 40 * 20 * 4);
    const px = (x, y) => [...view.subarray((y * 40 + x) * 4, (y * 40 + x) * 4 + 4)];
    assert.deepEqual(px(5, 2), [40, 160, 60, 255]); // top half
    assert.deepEqual(px(20, 12), [40, 160, 60, 255]); // the disc, merged in
    assert.deepEqual(px(5, 15), [255, 255, 255, 255]); // fabric

    const post = await fetch(url + 'message', { method: 'POST', body: 'apply' });
    assert.deepEqual(await post.json(), { close: 'main' });
    const answer = readFileSync(join(t.job, 'result.txt'), 'utf8');
    const lines = answer.split('\n').filter((l) => l.startsWith('L|'));
    assert.deepEqual(
      lines.map((l) => l.split('|').slice(0, 5).join('|')),
      ['L|0|0|0|L0.a', 'L|1|2|3|L1.a', 'L|40|160|60|L2.a'],
    );
    assert.equal(lines[1].split('|')[5], 'Ink 1 #010203 ~PMS Test Ink');
    const cov = (f) => readFileSync(join(t.job, f));
    const expect = (inside) => {
      const b = Buffer.alloc(40 * 20);
      for (let y = 0; y < 20; y++) for (let x = 0; x < 40; x++) if (inside(x, y)) b[y * 40 + x] = 255;
      return b;
    };
    const disc = (x, y) => (2 * x + 1 - 40) ** 2 + (2 * y + 1 - 20) ** 2 <= 4 * 25;
    assert.deepEqual(cov('L0.a'), expect((x, y) => x < 1 || y < 1 || x >= 39 || y >= 19));
    assert.deepEqual(cov('L1.a'), expect((x) => x < 20));
    assert.deepEqual(cov('L2.a'), expect((x, y) => y < 10 || disc(x, y)));
    assert.ok(!existsSync(join(t.job, 'L3.a')));
    child.stdin.end();
    assert.equal((await once(child, 'exit'))[0], 0);
  } finally {
    child.kill();
    rmSync(t.root, { recursive: true, force: true });
  }
});
