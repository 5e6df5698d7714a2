'use strict';
// Every outcome of a run as the user sees it: the dialog lines and the
// console lines, one row per situation, plus how the dialog itself is built.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {setup, HEADER, sendAndAnswer} = require('./helpers.js');

const SENT = 'Inkra: 4x3 px sent, waiting for the Inkra app…';
const withLogo = (env) => env.doc.select(env.layer({name: 'Logo'}));

const rows = [
    {
        what: 'no document',
        act(env) {
            env.s.closeDocument();
            env.run();
        },
        dialogs: [['No document is open.']],
        console: [],
    },
    {
        what: 'nothing renderable',
        act(env) { env.run(); },
        dialogs: [['Select an image layer first.']],
        console: [],
    },
    {
        what: 'folder or file error while sending',
        opts: {fileAccess: false},
        act(env) {
            withLogo(env);
            env.run();
        },
        dialogs: [['Allow file access in Settings › Scripting,', 'then add your Desktop folder.']],
        console: ['Inkra: file access denied (the script may not access the file system)'],
    },
    {
        what: 'job not taken within 6000 ms',
        act(env) {
            withLogo(env);
            env.run();
            env.s.clock.advance(6300);
        },
        dialogs: [['Open Inkra (Applications), or close the', 'Inkra window that is still open, then try again.']],
        console: [SENT],
    },
    {
        what: 'heartbeat older than 90 s',
        act(env) {
            withLogo(env);
            env.run();
            env.host.claim();
            env.host.beat(Math.floor(env.s.clock.now() / 1000));
            env.s.clock.advance(91 * 1000);
        },
        dialogs: [['Inkra stopped before it finished.', 'Open Inkra and run the script again.']],
        console: [SENT],
    },
    {
        what: 'answer with ok other than 1',
        act(env) {
            withLogo(env);
            env.run();
            env.host.claim();
            env.host.cancel();
            env.s.clock.advance(300);
        },
        dialogs: [],
        console: [SENT, 'Inkra: cancelled'],
    },
    {
        what: 'error while adding layers',
        act(env) {
            withLogo(env);
            sendAndAnswer(env, HEADER, ['L|1|2|3|L4.a|Ink A'], {});  // L4.a never written
        },
        dialogs: [['Could not add the layers.', 'Try a smaller print width.']],
        console: [SENT, /^Inkra finish: .*L4\.a/],
    },
    {
        what: 'answer without layer lines',
        act(env) {
            withLogo(env);
            sendAndAnswer(env, HEADER, ['D|/films', 'W|a warning'], {});
        },
        dialogs: [['No result layers.']],
        console: [SENT],
    },
    {
        what: 'group not selectable',
        opts: {selectAfterAdd: false},
        act(env) {
            withLogo(env);
            sendAndAnswer(env, HEADER, ['L|1|2|3|L0.a|Ink A'], {'L0.a': Uint8Array.of(1)});
        },
        dialogs: [['The group was created but could not be selected.']],
        console: [SENT],
    },
    {
        what: 'other error during a poll',
        act(env) {
            withLogo(env);
            env.run();
            env.host.claim();
            fs.mkdirSync(env.host.file('alive.txt'));
            env.s.clock.advance(300);
        },
        dialogs: [],
        console: [SENT, /^Inkra poll: /],
        polling: true,
    },
];

test('failure table: dialogs and console lines', async (t) => {
    for (const row of rows) {
        await t.test(row.what, (t) => {
            const env = setup(t, row.opts);
            row.act(env);
            assert.deepEqual(env.dialogs(), row.dialogs);
            const lines = env.consoleLines();
            assert.equal(lines.length, row.console.length, lines.join('\n'));
            row.console.forEach((want, i) =>
                want instanceof RegExp ? assert.match(lines[i], want) : assert.equal(lines[i], want));
            assert.equal(env.s.clock.pending(), row.polling ? 1 : 0, 'polling goes on only after a poll error');
            for (const d of env.s.records.dialogs) {
                assert.deepEqual([d.title, d.width, d.modal, d.laidOut], ['Inkra', 320, true, true]);
            }
        });
    }
});

test('a successful run\'s dialog and lines', (t) => {
    const env = setup(t);
    withLogo(env);
    sendAndAnswer(env, HEADER, ['L|1|2|3|L0.a|Ink A'], {'L0.a': Uint8Array.of(1)});
    assert.deepEqual(env.consoleLines(), [SENT, 'Inkra: 1 layers created (1 s)']);
    assert.deepEqual(env.dialogs(), [['✓ 1 ink layers added']]);
});

test('seconds since sending, without decimals', (t) => {
    const env = setup(t);
    withLogo(env);
    env.run();
    env.host.claim();
    env.s.clock.advance(41400);  // the answer arrives at 41.7 s
    env.host.answer(HEADER, ['L|1|2|3|L0.a|Ink A'], {'L0.a': Uint8Array.of(1)});
    env.s.clock.advance(300);
    assert.equal(env.consoleLines()[1], 'Inkra: 1 layers created (42 s)');
});

test('without modal dialogs the dialog is shown', (t) => {
    const env = setup(t, {modal: false});
    env.run();
    assert.deepEqual(env.s.records.dialogs.map((d) => [d.modal, d.lines]), [[false, ['Select an image layer first.']]]);
});

test('when no dialog can be built the lines go to the console', (t) => {
    const env = setup(t, {dialogFails: true, fileAccess: false});
    withLogo(env);
    env.run();
    assert.deepEqual(env.consoleLines(), [
        'Inkra: file access denied (the script may not access the file system)',
        'Inkra: Allow file access in Settings › Scripting, | then add your Desktop folder.',
    ]);
});
