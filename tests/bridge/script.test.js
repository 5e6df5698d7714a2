'use strict';
// The bridge script as the program embeds it: its bytes, its opening comment,
// and what it may reach inside the design application.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {SCRIPT, SCRIPT_PATH, setup} = require('./helpers.js');
const {createStandin} = require('./standin.js');

test('resource is UTF-8 with CR LF line ends only', () => {
    const bytes = fs.readFileSync(SCRIPT_PATH);
    assert.equal(Buffer.from(bytes.toString('utf8'), 'utf8').compare(bytes), 0, 'valid UTF-8');
    assert.notEqual(bytes[0], 0xef, 'no byte-order mark');
    const text = bytes.toString('latin1');
    assert.match(text, /\r\n$/);
    assert.equal(/\r(?!\n)|(?<!\r)\n/.test(text), false, 'a lone CR or LF');
});

test('opening comment names the product, the bridge role and the requirements', () => {
    const head = [];
    for (const line of SCRIPT.split('\r\n')) {
        if (!line.startsWith('//')) break;
        head.push(line);
    }
    const comment = head.join(' ');
    for (const words of ['Inkra', 'only a bridge', 'Inkra program', 'running in the background',
                         '"Access the file system"', 'Desktop folder'])
        assert.ok(comment.includes(words), words);
});

test('uses only the scripting modules of its table', () => {
    const required = [...SCRIPT.matchAll(/require\(([^)]*)\)/g)].map((m) => m[1]).sort();
    assert.deepEqual(required, ['"/application.js"', '"/buffer.js"', '"/commands.js"', '"/dialog"', '"/document.js"',
                                '"/fs.js"', '"/geometry.js"', '"/nodes.js"', '"/rasterobject.js"', '"/timers.js"']);
    const code = SCRIPT.replace(/\/\/.*$/gm, '');
    for (const g of ['process', 'globalThis', 'module', 'exports', '__dirname', 'TextDecoder', 'TextEncoder',
                     'setInterval', 'setImmediate', 'queueMicrotask', 'fetch'])
        assert.equal(new RegExp('\\b' + g + '\\b').test(code), false, g);
    // setTimeout of "/timers.js" takes the delay first: never a function there.
    for (const m of code.matchAll(/setTimeout\(([^,)]*)/g))
        assert.doesNotMatch(m[1], /function|=>|^\s*\(/, m[0]);
});

test('the context holds only require and console besides the language', (t) => {
    const probe = createStandin({desktop: require('./helpers.js').tempDir(t)});
    probe.run('console.log(Object.getOwnPropertyNames(globalThis).filter((n) => ' +
              '["require", "console", "process", "Buffer", "setTimeout", "global"].includes(n)).join(","))');
    assert.deepEqual(probe.records.console, ['require,console']);
});

test('the stand-in refuses paths outside the desktop', (t) => {
    const env = setup(t);
    const sfs = env.s.modules['/fs.js'];
    fs.mkdirSync(env.desktop + '/ZELVANE');
    assert.equal(sfs.exists(env.desktop + '/ZELVANE'), true);
    for (const p of ['/etc/passwd', env.desktop + '/../outside', env.desktop + 'x/file', 'relative/path'])
        assert.throws(() => sfs.exists(p), /not permitted/, p);
    // A link inside the desktop that leads out of it is refused as well.
    const outside = require('./helpers.js').tempDir(t);
    fs.symlinkSync(outside, env.desktop + '/link');
    assert.throws(() => sfs.File.create(env.desktop + '/link/x.txt', 'wb'), /not permitted/);
    assert.equal(fs.existsSync(outside + '/x.txt'), false);
});
