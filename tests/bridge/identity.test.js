'use strict';
// Job identity: each run writes its own "id" into job.txt and takes only the
// answer that carries it back; a run never clears a job that a live host
// holds, and a run whose job was replaced by a later one ends quietly.
// Two runs share one desktop, each in its own stand-in with its own clock.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {createStandin} = require('./standin.js');
const {setup, pixels, requestId, HEADER, SCRIPT} = require('./helpers.js');
const {writePng} = require('./png.js');

const OPEN_ALREADY = ['A job is already open in Inkra.', 'Finish or cancel it there, then run the script again.'];
const REPLACED = 'Inkra: this job was replaced by a newer run of the script';
const seconds = (s) => Math.floor(s.clock.now() / 1000);

// A second run of the script on the same desktop, with a layer of w x h.
function secondRun(t, env, w = 6, h = 2) {
    const s = createStandin({desktop: env.desktop});
    const doc = s.openDocument({dpi: 300});
    const spread = doc.addSpread();
    const png = path.join(env.desktop, 'second.png');
    writePng(png, pixels(w, h));
    doc.select(s.addNode(spread, {name: 'Second', png}));
    return {s, doc, run: () => s.run(SCRIPT), dialogs: () => s.records.dialogs.map((d) => d.lines)};
}

function firstRun(t) {
    const env = setup(t);
    env.doc.select(env.layer({name: 'First'}));
    env.run();
    return env;
}

test('each run writes its own identity, which the answer must carry', async (t) => {
    const env = firstRun(t);
    const text = fs.readFileSync(env.host.file('job.txt'), 'utf8');
    const id = requestId(text);
    assert.match(text, /^w=4&h=3&v=1\.1&tool=inkra&bridge=1&cm=0\.0?[0-9]*&id=[A-Za-z0-9_-]{1,64}$/);
    const other = secondRun(t, env);
    other.run();  // not taken yet, so it replaces the first job
    assert.notEqual(requestId(fs.readFileSync(env.host.file('job.txt'), 'utf8')), id);

    const rows = [
        {what: 'no identity', text: 'ok=0&cancel=1\n'},
        {what: 'another identity', text: 'ok=0&cancel=1&id=someone-else\n'},
        {what: 'its identity as a prefix', text: 'ok=0&cancel=1&id=' + id + 'x\n'},
    ];
    for (const r of rows) {
        await t.test(r.what, (t) => {
            const e = firstRun(t);
            e.host.claim();
            e.host.answerText(r.text, {}, false);
            e.s.clock.advance(3000);
            assert.deepEqual(e.consoleLines().slice(1), [], 'not its answer: nothing done');
            assert.ok(e.host.has('result.txt'), 'and nothing removed');
            assert.equal(e.s.clock.pending(), 1, 'still waiting');
            e.host.beat(seconds(e.s));
            e.host.answer(HEADER, ['L|1|2|3|L0.a|Ink A'], {'L0.a': Buffer.alloc(48, 9)});
            e.s.clock.advance(300);
            assert.deepEqual(e.dialogs(), [['✓ 1 ink layers added']]);
        });
    }
});

test('a run does not clear a job that Inkra holds: it says one is open', (t) => {
    const env = firstRun(t);
    env.host.claim();
    env.host.beat(seconds(env.s));
    const before = fs.readdirSync(env.job).sort();
    const source = env.host.read('source.rgba');

    const second = secondRun(t, env);
    second.run();
    assert.deepEqual(second.dialogs(), [OPEN_ALREADY]);
    assert.deepEqual(second.s.records.console, []);
    assert.equal(second.s.clock.pending(), 0);
    assert.deepEqual(fs.readdirSync(env.job).sort(), before, 'the held job keeps its files');
    assert.deepEqual(env.host.read('source.rgba'), source);

    // The first run gets its own answer, at its own scale, in its own document.
    env.host.answer(HEADER, ['L|1|2|3|L0.a|Ink A'], {'L0.a': Buffer.alloc(48, 9)});
    env.s.clock.advance(300);
    assert.deepEqual(env.dialogs(), [['✓ 1 ink layers added']]);
    assert.equal(second.s.records.commands.length, 0);
});

test('a stale or missing heartbeat does not hold the folder', async (t) => {
    for (const beat of [null, 'stale', 'ahead']) {
        await t.test(String(beat), (t) => {
            const env = firstRun(t);
            env.host.claim();
            const now = seconds(env.s);
            if (beat) env.host.beat(beat === 'stale' ? now - 91 : now + 3600);
            const second = secondRun(t, env);
            second.run();
            assert.deepEqual(second.dialogs(), []);
            assert.equal(env.host.has('taken.txt'), false, 'cleared for the new job');
            assert.equal(requestId(fs.readFileSync(env.host.file('job.txt'), 'utf8')) !== null, true);
        });
    }
});

test('a job replaced by a later run: the earlier run ends quietly and leaves the new job', (t) => {
    const env = firstRun(t);
    const second = secondRun(t, env);
    second.run();  // the first job was not taken yet: replaced
    const request = fs.readFileSync(env.host.file('job.txt'), 'utf8');
    env.s.clock.advance(300);
    assert.deepEqual(env.consoleLines().slice(1), [REPLACED]);
    assert.deepEqual(env.dialogs(), []);
    assert.equal(env.s.clock.pending(), 0);
    assert.equal(fs.readFileSync(env.host.file('job.txt'), 'utf8'), request, 'the new job is untouched');
    assert.ok(env.host.has('source.rgba'));

    // The host serves the second run, and only the second run takes the answer.
    env.host.claim();
    env.host.answer(Object.assign({}, HEADER, {W2: 12, H2: 4}), ['L|1|2|3|L0.a|Ink B'], {'L0.a': Buffer.alloc(48, 7)});
    second.s.clock.advance(300);
    assert.deepEqual(second.dialogs(), [['✓ 1 ink layers added']]);
    assert.equal(env.s.records.commands.length, 0);
});

// The swap the identity prevents: the first job is claimed, the second run
// (before the first heartbeat) sends its own, and the host answers the first.
test('an answer to the first job goes to the first run, and the second job stays for the host', (t) => {
    const env = firstRun(t);
    env.host.claim();  // no heartbeat yet
    const firstId = env.host.id;
    const second = secondRun(t, env);
    second.run();
    const secondRequest = fs.readFileSync(env.host.file('job.txt'), 'utf8');
    env.host.id = firstId;  // the host still holds the first job
    env.host.answer(HEADER, ['L|1|2|3|L0.a|Ink A'], {'L0.a': Buffer.alloc(48, 9)});
    second.s.clock.advance(300);
    assert.deepEqual(second.dialogs(), [], 'not its answer');
    assert.equal(second.s.records.commands.length, 0);
    env.s.clock.advance(300);
    assert.deepEqual(env.dialogs(), [['✓ 1 ink layers added']]);
    // The first run cleared its answer but left the second run's request.
    assert.deepEqual(fs.readdirSync(env.job).sort(), ['job.txt', 'name.txt', 'source.rgba']);
    assert.equal(fs.readFileSync(env.host.file('job.txt'), 'utf8'), secondRequest);
    assert.equal(second.s.clock.pending(), 1, 'the second run still waits for its answer');
});

test('a layer above Inkra\'s bound is refused before anything is written', (t) => {
    const env = setup(t);
    // The stand-in renders these pixels at the size given; no bytes are needed
    // since nothing may be written.
    const huge = env.s.addNode(env.spread, {name: 'Huge', pixels: {width: 20001, height: 20000, data: new Uint8Array(0)}});
    env.doc.select(huge);
    env.run();
    assert.deepEqual(env.dialogs(), [['This layer is too large for Inkra (20001x20000 px).',
                                      'Use a layer of at most 400 million pixels.']]);
    assert.deepEqual(env.consoleLines(), []);
    assert.equal(fs.existsSync(env.job), false, 'nothing written');
    assert.equal(env.s.clock.pending(), 0);
});
