'use strict';
// Waiting for the host, on the stand-in's virtual clock: polls every 300 ms,
// 6000 ms for the host to take the job, 90 s for a silent heartbeat.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {setup, HEADER} = require('./helpers.js');

const NOT_TAKEN_UNIX = ['Open Inkra (Applications), or close the', 'Inkra window that is still open, then try again.'];
const GONE = ['Inkra stopped before it finished.', 'Open Inkra and run the script again.'];

function started(t, opts) {
    const env = setup(t, opts);
    env.doc.select(env.layer({name: 'Logo'}));
    env.run();
    return env;
}
const nowSeconds = (env) => Math.floor(env.s.clock.now() / 1000);

test('the first poll comes 300 ms after sending', (t) => {
    const env = started(t);
    env.host.claim();
    env.host.cancel();
    env.s.clock.advance(299);
    assert.deepEqual(env.consoleLines().slice(1), []);
    env.s.clock.advance(1);
    assert.deepEqual(env.consoleLines().slice(1), ['Inkra: cancelled']);
    assert.equal(env.s.clock.pending(), 0);
});

test('a job not taken is withdrawn after more than 6000 ms', (t) => {
    const env = started(t);
    env.s.clock.advance(6000);
    assert.deepEqual(env.dialogs(), []);
    assert.equal(env.s.clock.pending(), 1, 'still polling at 6000 ms');
    env.s.clock.advance(300);
    assert.deepEqual(env.dialogs(), [NOT_TAKEN_UNIX]);
    assert.equal(env.host.has('job.txt'), false);
    assert.equal(env.host.has('source.rgba'), false);
    assert.equal(env.host.has('name.txt'), true, 'only job.txt and source.rgba go');
    assert.equal(env.s.clock.pending(), 0);
});

test('a desktop with a drive letter names the Start menu', (t) => {
    const env = started(t, {appDesktopPath: 'C:/Users/ana/Desktop'});
    assert.ok(env.host.has('job.txt'), 'the job went through the mapped desktop');
    env.s.clock.advance(6300);
    assert.deepEqual(env.dialogs(),
                     [['Open Inkra (Start menu), or close the', 'Inkra window that is still open, then try again.']]);
});

test('a job taken without a heartbeat is waited for without limit', (t) => {
    const env = started(t);
    env.s.clock.advance(3000);
    env.host.claim();
    env.s.clock.advance(3600 * 1000);
    assert.deepEqual(env.dialogs(), []);
    assert.equal(env.s.clock.pending(), 1);
    env.host.cancel();
    env.s.clock.advance(300);
    assert.deepEqual(env.consoleLines().slice(1), ['Inkra: cancelled']);
});

test('a heartbeat without the claim is ignored', (t) => {
    const env = started(t);
    env.host.beat(nowSeconds(env) - 1000);
    env.s.clock.advance(6300);
    assert.deepEqual(env.dialogs(), [NOT_TAKEN_UNIX]);
});

test('a heartbeat older than 90 s means the host has gone', (t) => {
    const env = started(t);
    env.host.claim();
    const beat = nowSeconds(env);
    env.host.beat(beat);
    // Polls land on whole 300 ms steps; step until now - beat first exceeds 90 s.
    while (env.s.clock.now() / 1000 - beat <= 90) {
        assert.deepEqual(env.dialogs(), [], `at ${env.s.clock.now() / 1000 - beat} s`);
        env.s.clock.advance(300);
    }
    assert.deepEqual(env.dialogs(), [GONE]);
    assert.equal(env.host.has('taken.txt'), false, 'job folder cleaned');
    assert.equal(env.host.has('alive.txt'), false);
    assert.equal(env.s.clock.pending(), 0);
});

test('a fresh heartbeat keeps the wait going', (t) => {
    const env = started(t);
    env.host.claim();
    for (let i = 0; i < 60; i++) {  // five minutes of beats every 5 s
        env.host.beat(nowSeconds(env));
        env.s.clock.advance(5000);
    }
    assert.deepEqual(env.dialogs(), []);
    for (const [k, v] of [['0', 'zero'], ['-5', 'negative'], ['abc', 'no digits']]) {
        env.host.beat(k);
        env.s.clock.advance(200 * 1000);
        assert.deepEqual(env.dialogs(), [], v + ' beat never times out');
    }
    env.host.answer(HEADER, ['L|1|2|3|L0.a|Ink A'], {'L0.a': Buffer.alloc(48, 9)});
    env.s.clock.advance(300);
    assert.deepEqual(env.dialogs(), [['✓ 1 ink layers added']]);
});

test('an error during a poll is printed and polling goes on', (t) => {
    const env = started(t);
    env.host.claim();
    fs.mkdirSync(env.host.file('alive.txt'));  // unreadable heartbeat
    env.s.clock.advance(900);
    const errors = env.consoleLines().slice(1);
    assert.equal(errors.length, 3);
    for (const e of errors) assert.match(e, /^Inkra poll: /);
    fs.rmdirSync(env.host.file('alive.txt'));
    env.host.cancel();
    env.s.clock.advance(300);
    assert.deepEqual(env.consoleLines().slice(4), ['Inkra: cancelled']);
});
