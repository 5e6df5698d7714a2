// The job folder under conditions of a user's machine, through pagehost: a
// desktop that appears after the start, stamps under names that are links
// to files elsewhere, and a second host started on a desktop where the first
// holds a job.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { linkSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { once } from 'node:events';
import { startHost, tempRoot, sendJob } from './pagehost_client.mjs';

const px = Buffer.alloc(4 * 2 * 4, 7);

// Ends a pagehost and waits for its exit.
async function stop(child) {
  if (child.exitCode !== null) return;
  child.stdin.end();
  await once(child, 'exit');
}

test('a desktop that appears after the start is used from then on', async () => {
  const { root, appdata } = tempRoot();
  const desktop = join(root, 'Later', 'Desktop');
  const { child, url: urlPromise } = startHost(desktop, appdata);
  try {
    const url = await urlPromise;
    assert.deepEqual(await (await fetch(url + 'setup')).json(), { connected: false, ago: -1 });
    assert.equal(existsSync(join(root, 'Later')), false, 'nothing is made where the desktop should be');
    // The desktop appears, and the bridge script makes its folders and job.
    const job = join(desktop, 'ZELVANE', 'job');
    mkdirSync(job, { recursive: true });
    const info = await sendJob(url, job, 4, 2, px);
    assert.equal(info.name, 'Logo');
    assert.equal((await (await fetch(url + 'setup')).json()).connected, true);
    assert.equal(info.filmDir, join(desktop, 'ZELVANE', 'Film'));
  } finally {
    await stop(child);
    rmSync(root, { recursive: true, force: true });
  }
});

test('the heartbeat and the connection stamp never write through a link', async () => {
  const { root, desktop, appdata, job } = tempRoot();
  const { child, url: urlPromise } = startHost(desktop, appdata);
  try {
    const url = await urlPromise;
    const outside = join(root, 'outside.txt');
    writeFileSync(outside, 'keep');
    linkSync(outside, join(job, 'alive.txt'));
    linkSync(outside, join(desktop, 'ZELVANE', '.connected'));
    await sendJob(url, job, 4, 2, px);
    // The claim writes both stamps at once.
    for (const stamp of [join(job, 'alive.txt'), join(desktop, 'ZELVANE', '.connected')]) {
      assert.match(readFileSync(stamp, 'utf8'), /^\d+$/, stamp);
      assert.notEqual(statSync(stamp).ino, statSync(outside).ino, stamp);
    }
    assert.equal(readFileSync(outside, 'utf8'), 'keep');
  } finally {
    await stop(child);
    rmSync(root, { recursive: true, force: true });
  }
});

test('a second host leaves the job that a live host holds alone', async () => {
  const { root, desktop, appdata, job } = tempRoot();
  const first = startHost(desktop, appdata);
  let second;
  try {
    const url = await first.url;
    await sendJob(url, job, 4, 2, px, 'w=4&h=2&tool=inkra&id=held1');
    assert.match(readFileSync(join(job, 'alive.txt'), 'utf8'), /^\d+$/);
    // Its start-up clean-up is over once it serves.
    const otherAppdata = join(root, 'OtherAppData');
    mkdirSync(otherAppdata);
    second = startHost(desktop, otherAppdata);
    await second.url;
    assert.equal(existsSync(join(job, 'result.txt')), false, 'the held job was answered');
    assert.equal(readFileSync(join(job, 'taken.txt'), 'utf8'), 'w=4&h=2&tool=inkra&id=held1');
    const log = readFileSync(join(otherAppdata, 'ZELVANE', 'ZELVANE.log'), 'utf8');
    assert.match(log, /\] job dipegang proses lain, dibiarkan \n/);
    // The first still holds it and answers it.
    assert.equal((await (await fetch(url + 'info')).json()).w, 4);
    const post = await fetch(url + 'message', { method: 'POST', body: 'cancel' });
    assert.deepEqual(await post.json(), { close: 'main' });
    assert.equal(readFileSync(join(job, 'result.txt'), 'utf8'), 'ok=0&cancel=1&id=held1\n');
  } finally {
    await stop(first.child);
    if (second) await stop(second.child);
    rmSync(root, { recursive: true, force: true });
  }
});
