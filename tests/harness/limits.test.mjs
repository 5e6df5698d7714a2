// pagehost and oversize requests: every request gets an answer (414 for a
// target that is too long or has too many fields, 431 for header fields
// that are too large), later requests are still served, and the program
// ends cleanly (under AddressSanitizer: with no leaked request record).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import net from 'node:net';
import { once } from 'node:events';
import { startHost, tempRoot } from './pagehost_client.mjs';

// One raw GET; resolves with the status line, or "no answer" after 5 s.
function statusLine(url, target, headers = '') {
  const u = new URL(url);
  return new Promise((resolve) => {
    const s = net.connect(Number(u.port), '127.0.0.1');
    let got = '';
    const done = (v) => {
      clearTimeout(timer);
      s.destroy();
      resolve(v);
    };
    const timer = setTimeout(() => done('no answer'), 5000);
    s.on('data', (d) => {
      got += d;
      if (got.includes('\r\n')) done(got.slice(0, got.indexOf('\r\n')));
    });
    s.on('error', () => done('no answer'));
    s.on('close', () => done(got ? got.split('\r\n')[0] : 'no answer'));
    s.write(`GET ${u.pathname}${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n${headers}\r\n`);
  });
}

const fields = (n) => Array.from({ length: n }, (_, i) => `k${i}=${i}`).join('&');

test('oversize requests are answered 414 or 431 and the harness stays clean', async () => {
  const { root, desktop, appdata } = tempRoot();
  const { child, url: urlPromise } = startHost(desktop, appdata);
  try {
    const url = await urlPromise;
    const rows = [
      ['600 query fields', 'run?' + fields(600), '', 'HTTP/1.1 200 OK'],
      ['2000 query fields', 'run?' + 'a&'.repeat(1999) + 'a', '', 'HTTP/1.1 200 OK'],
      ['2001 query fields', 'run?' + 'a&'.repeat(2000) + 'a', '', 'HTTP/1.1 414 URI Too Long'],
      ['a 40 KB target', 'run?x=' + 'x'.repeat(40000), '', 'HTTP/1.1 414 URI Too Long'],
      ['a 300 KB target', 'run?x=' + 'x'.repeat(300000), '', 'HTTP/1.1 414 URI Too Long'],
      ['a 20 KB header', 'status', 'X-A: ' + 'y'.repeat(20000) + '\r\n', 'HTTP/1.1 431 Request Header Fields Too Large'],
      ['a 300 KB header', 'status', 'X-A: ' + 'y'.repeat(300000) + '\r\n', 'HTTP/1.1 431 Request Header Fields Too Large'],
      ['3000 header fields', 'status', 'a: b\r\n'.repeat(3000), 'HTTP/1.1 431 Request Header Fields Too Large'],
    ];
    for (const [what, target, headers, want] of rows) {
      assert.equal(await statusLine(url, target, headers), want, what);
      assert.equal(await statusLine(url, 'status'), 'HTTP/1.1 200 OK', 'served after ' + what);
    }
    child.stdin.end();
    const [code] = await once(child, 'exit');
    assert.equal(code, 0, 'a clean exit (no leaked record)');
  } finally {
    child.kill();
    rmSync(root, { recursive: true, force: true });
  }
});
