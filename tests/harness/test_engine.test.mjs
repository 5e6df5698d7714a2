// pagehost --engine test: a quick deterministic ink separation with known
// plates, the preview and the ink edits over HTTP, and an apply that writes
// the edited plates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { rmSync } from 'node:fs';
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
