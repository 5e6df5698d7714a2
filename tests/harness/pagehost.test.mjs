// Smoke test of pagehost: the token prefix, the answers, the messages, a job
// claimed by the tick and the exit on a closed standard input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, renameSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { startHost, sleep } from './pagehost_client.mjs';

test('pagehost serves the core under its token only', async () => {
  const root = mkdtempSync(join(tmpdir(), 'pagehost-'));
  const desktop = join(root, 'Desktop');
  const appdata = join(root, 'AppData');
  mkdirSync(desktop);
  mkdirSync(appdata);
  const { child, url: urlPromise } = startHost(desktop, appdata);
  try {
    const url = await urlPromise;
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/$/);
    const origin = new URL(url).origin;

    const update = await fetch(url + 'update');
    assert.equal(update.status, 200);
    assert.equal(update.headers.get('content-type'), 'application/json');
    assert.equal(update.headers.get('cache-control'), 'no-store');
    assert.equal(await update.text(), '{"current":"1.0"}');

    assert.equal((await fetch(origin + '/info')).status, 403);
    assert.equal((await fetch(origin + '/0123456789abcdef0123456789abcdef/info')).status, 403);
    assert.equal((await fetch(url + 'info', { method: 'DELETE' })).status, 403);
    assert.equal(await (await fetch(url + 'ru')).text(), '?');

    const setup = await (await fetch(url + 'setup')).json();
    assert.deepEqual(setup, { connected: false, ago: -1 });

    const post = (m) => fetch(url + 'message', { method: 'POST', body: m }).then((r) => r.json());
    assert.deepEqual(await post('closestart'), { close: 'start' });
    assert.deepEqual(await post('log?hello'), { close: null });
    assert.deepEqual(await post('cancel'), { close: 'main' });

    // A job as the bridge leaves it is claimed by the tick.
    const job = join(desktop, 'ZELVANE', 'job');
    writeFileSync(join(job, 'source.rgba'), Buffer.alloc(4 * 2 * 4, 7));
    writeFileSync(join(job, 'name.txt'), 'Logo');
    writeFileSync(join(job, 'job.tmp'), 'w=4&h=2&tool=inkra&cm=12.5');
    renameSync(join(job, 'job.tmp'), join(job, 'job.txt'));
    let info;
    for (let i = 0; i < 50; i++) {
      info = await (await fetch(url + 'info')).json();
      if (info.w === 4) break;
      await sleep(100);
    }
    assert.equal(info.w, 4);
    assert.equal(info.name, 'Logo');
    assert.equal(info.acm, 12.5);
    const original = Buffer.from(await (await fetch(url + 'original')).arrayBuffer());
    assert.equal(original.length, 32);
    assert.equal((await (await fetch(url + 'setup')).json()).connected, true);

    assert.deepEqual(await post('cancel'), { close: 'main' });
    assert.equal(readFileSync(join(job, 'result.txt'), 'utf8'), 'ok=0&cancel=1\n');
    assert.match(readFileSync(join(appdata, 'ZELVANE', 'ZELVANE.log'), 'utf8'), /\] ui: hello\n/);

    // A raster-mode job through the server: run, status to done, apply.
    rmSync(join(job, 'result.txt'));
    const px = Buffer.alloc(16 * 8 * 4);
    for (let i = 0; i < 16 * 8; i++) px.set([i * 2, 255 - i, (i * 5) & 255, 255], i * 4);
    writeFileSync(join(job, 'source.rgba'), px);
    writeFileSync(join(job, 'job.tmp'), 'w=16&h=8&tool=inkra&cm=10');
    renameSync(join(job, 'job.tmp'), join(job, 'job.txt'));
    for (let i = 0; i < 50; i++) {
      info = await (await fetch(url + 'info')).json();
      if (info.w === 16) break;
      await sleep(100);
    }
    assert.equal(info.w, 16);
    // 1 cm: a halftone cell of 3.6 film pixels (at 10 cm it would be under one).
    assert.equal(await (await fetch(url + 'run?mode=2&cm=1&lpi=45&knock=50')).text(), 'ok');
    let status;
    for (let i = 0; i < 200; i++) {
      status = await (await fetch(url + 'status')).json();
      if (status.state !== 'running') break;
      await sleep(30);
    }
    assert.equal(status.state, 'done', JSON.stringify(status));
    {
      assert.equal(status.result.layers.length, 1);
      assert.equal(status.result.layers[0].k, -3);
      assert.deepEqual(await post('apply'), { close: 'main' });
      const answer = readFileSync(join(job, 'result.txt'), 'utf8');
      const W2 = Number(/W2=(\d+)/.exec(answer)[1]);
      const H2 = Number(/H2=(\d+)/.exec(answer)[1]);
      assert.equal(W2, status.result.W2);
      assert.match(answer, /\nR\|L0\.a\|/);
      assert.equal(readFileSync(join(job, 'L0.a')).length, W2 * H2 * 4);
    }

    child.stdin.end();
    const [code] = await once(child, 'exit');
    assert.equal(code, 0);
  } finally {
    child.kill();
    rmSync(root, { recursive: true, force: true });
  }
});
