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

// Every wait ends once the host has shown no sign of life for 90 s: since
// the job was sent when no heartbeat has ever been read, else since the
// last one. Then the folder is cleaned and the dialog shown.
test('every wait is bounded by the stale limit', async (t) => {
    const rows = [
        // what, what the host leaves (after the claim at 3 s), the sign of life the limit counts from
        {what: 'claimed, never a heartbeat (host died, disk full)', beat: null, from: 'sent'},
        {what: 'heartbeat that cannot be parsed', beat: 'abc', from: 'sent'},
        {what: 'heartbeat 0', beat: '0', from: 'sent'},
        {what: 'negative heartbeat (a wrapped 32-bit time)', beat: '-2147483000', from: 'sent'},
        {what: 'heartbeat an hour ahead', beat: (now) => now + 3600, from: 'sent'},
        {what: 'a heartbeat, then alive.txt gone', beat: (now) => now, then: (env) => fs.rmSync(env.host.file('alive.txt')), from: 'beat'},
        {what: 'a heartbeat, then the claim gone', beat: (now) => now, then: (env) => fs.rmSync(env.host.file('taken.txt')), from: 'beat'},
    ];
    for (const r of rows) {
        await t.test(r.what, (t) => {
            const env = started(t);
            const sent = env.s.clock.now() / 1000;
            env.s.clock.advance(3000);
            env.host.claim();
            const beatAt = nowSeconds(env);
            if (r.beat !== null) env.host.beat(typeof r.beat === 'function' ? r.beat(beatAt) : r.beat);
            env.s.clock.advance(600);
            if (r.then) r.then(env);
            const from = r.from === 'sent' ? sent : beatAt;
            while (env.s.clock.now() / 1000 - from <= 90) {
                assert.deepEqual(env.dialogs(), [], `at ${env.s.clock.now() / 1000 - from} s`);
                env.s.clock.advance(300);
            }
            assert.deepEqual(env.dialogs(), [GONE]);
            assert.deepEqual(fs.readdirSync(env.job), [], 'job folder cleaned');
            assert.equal(env.s.clock.pending(), 0);
        });
    }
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
