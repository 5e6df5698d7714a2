// The start page against the real host core: the set-up wizard and its
// stored step, the connection indicator, the support line and the version
// notice (card and version answers from fixtures), the FAQ and closing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, startHost, openPage, json, until, answered, delivered } from './harness.mjs';

let browser, host;
before(async () => {
  browser = await launch();
  host = await startHost();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const visibleStep = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.pane')].filter((p) => !p.hidden).map((p) => Number(p.dataset.step)));
const litDots = (page) => page.locator('#dots i.on').count();

test('the wizard starts at the stored step, clamped', async () => {
  for (const [stored, shown] of [[null, 1], ['7', 3], ['0', 1], ['2', 2], ['two', 1], ['', 1]]) {
    const storage = stored === null ? undefined : { 'ik-setup-step': stored };
    const { page, context, rec } = await openPage(browser, host, 'start.html', { storage });
    assert.deepEqual(await visibleStep(page), [shown], `stored ${stored}`);
    assert.equal(await litDots(page), shown);
    assert.equal(await page.locator('#msg').textContent(), '');
    await delivered(page);
    assert.ok(!rec.messages.includes('copyscript'), 'showing the stored step copies nothing');
    await context.close();
  }
});

test('going forward onto step 2 copies the script, coming back does not', async () => {
  const { page, context, rec } = await openPage(browser, host, 'start.html', { clock: true });
  const from = host.events.length;
  await page.getByRole('button', { name: 'Done, next' }).first().click();
  assert.deepEqual(await visibleStep(page), [2]);
  await until(() => rec.messages.includes('copyscript'));
  // The real host put the whole bridge script on the clipboard.
  assert.match(await host.waitFor(/^pagehost: clipboard \d+$/, from), /clipboard [1-9]\d+/);
  assert.equal(await page.locator('#msg').textContent(), '✓ Script copied to your clipboard');
  assert.equal(await page.evaluate(() => localStorage.getItem('ik-setup-step')), '2');

  await page.locator('.pane[data-step="2"] [data-go="next"]').click();
  assert.deepEqual(await visibleStep(page), [3]);
  assert.equal(await litDots(page), 3);
  assert.equal(await page.locator('#msg').textContent(), '');
  await page.locator('.pane[data-step="3"] [data-go="back"]').click();
  assert.deepEqual(await visibleStep(page), [2]);
  await delivered(page);
  assert.equal(rec.messages.filter((m) => m === 'copyscript').length, 1);
  assert.equal(await page.locator('#msg').textContent(), '');

  await page.getByRole('button', { name: 'Copy again' }).click();
  assert.equal(await page.locator('#msg').textContent(), '✓ Copied again');
  await page.clock.runFor(1499);
  assert.equal(await page.locator('#msg').textContent(), '✓ Copied again');
  await page.clock.runFor(2);
  assert.equal(await page.locator('#msg').textContent(), '✓ Script copied to your clipboard');
  await until(() => rec.messages.filter((m) => m === 'copyscript').length === 2);

  await page.locator('.pane[data-step="2"] [data-go="back"]').click();
  assert.deepEqual(await visibleStep(page), [1]);
  assert.equal(await litDots(page), 1);
  assert.deepEqual(rec.outside, []);
  assert.deepEqual(rec.errors, []);
  await context.close();
});

test('the connection indicator shows the age of the last run', async () => {
  let answer = { connected: false, ago: -1 };
  let fail = false;
  const fixtures = { setup: (route) => (fail ? route.abort() : json(route, answer)) };
  const { page, context, rec } = await openPage(browser, host, 'start.html', { clock: true, fixtures });
  const text = () => page.locator('#indicator-text').textContent();
  await until(async () => (await text()) === 'Waiting for the first run from Affinity…');
  assert.equal(await page.locator('#indicator.on').count(), 0);
  assert.ok(await page.locator('#wizard').isVisible());
  assert.ok(!(await page.locator('#toggle-steps').isVisible()));

  const ages = [
    [0, 'just now'], [89, 'just now'], [90, '2 min ago'], [5399, '90 min ago'],
    [5400, '2 h ago'], [172799, '48 h ago'], [172800, '2 days ago'], [302400, '4 days ago'],
  ];
  for (const [ago, shown] of ages) {
    answer = { connected: true, ago };
    await page.clock.runFor(2000);
    await until(async () => (await text()) === '✓ Connected to Affinity · last run ' + shown, 15000, `ago ${ago}`);
  }
  assert.equal(await page.locator('#indicator.on').count(), 1);
  assert.ok(!(await page.locator('#wizard').isVisible()));
  assert.ok(!(await page.locator('#dots').isVisible()));
  const toggle = page.locator('#toggle-steps');
  assert.equal(await toggle.textContent(), 'Show setup steps');
  await toggle.click();
  assert.ok(await page.locator('#wizard').isVisible());
  assert.equal(await toggle.textContent(), 'Hide setup steps');
  await toggle.click();
  assert.ok(!(await page.locator('#wizard').isVisible()));

  // While the host cannot be reached the indicator keeps its last state.
  fail = true;
  const checks = () => rec.requests.filter((p) => p === 'setup').length;
  const before = checks();
  await page.clock.runFor(4000);
  await until(() => checks() === before + 2, 15000, 'two checks');
  await answered(page);  // both failures handled
  assert.equal(await text(), '✓ Connected to Affinity · last run 4 days ago');
  await context.close();
});

test('a connection stamp from the real host turns the indicator on', async () => {
  const { page, context } = await openPage(browser, host, 'start.html', { clock: true });
  const now = Math.floor(Date.now() / 1000);
  writeFileSync(join(host.desktop, 'ZELVANE', '.connected'), `${now - 600}\n`);
  await page.clock.runFor(2000);
  await until(async () => /^✓ Connected to Affinity · last run (10|11) min ago$/.test(await page.locator('#indicator-text').textContent()));
  await context.close();
});

test('the support line shows the card as text with encoded links', async () => {
  const cards = [
    [{ nama: 'Zelvane', whatsapp: '', email: '', website: '' }, 'Inkra runs in the background and opens automatically from the Affinity script.', []],
    [{}, 'Inkra runs in the background and opens automatically from the Affinity script.', []],
    [{ nama: '', whatsapp: '', email: 'help@zelvane.example', website: '' }, 'Support Zelvane: help@zelvane.example', ['help@zelvane.example']],
    [{ nama: 'Ana <b>"&', whatsapp: '+62 812-555', email: 'a@b.example?cc=x@evil.example', website: 'http://zelvane.example/help me' },
      'Support Ana b: WhatsApp · a@b.example?cc=x@evil.example · zelvane.example/help me', ['WhatsApp', 'a@b.example?cc=x@evil.example', 'zelvane.example/help me']],
  ];
  for (const [card, help, links] of cards) {
    const { page, context, rec } = await openPage(browser, host, 'start.html', { fixtures: { contact: (r) => json(r, card) } });
    await until(async () => (await page.locator('#help').textContent()) === help, 15000, help);
    assert.deepEqual(await page.locator('#help a').allTextContents(), links);
    assert.equal(await page.locator('#help b, #help img, #help script').count(), 0);
    if (links.length === 3) {
      const from = host.events.length;
      for (const name of links) await page.locator('#help a', { hasText: name }).click();
      await until(() => rec.messages.length >= 3);
      const opened = rec.messages.filter((m) => m.startsWith('openurl?'));
      assert.deepEqual(opened, [
        'openurl?https://wa.me/62812555?text=' + encodeURIComponent('Hi Ana b, I need help with Inkra.'),
        'openurl?mailto:a@b.example%3Fcc%3Dx@evil.example?subject=Inkra%20support&body=',
        'openurl?http://zelvane.example/help%20me',
      ]);
      // The host opens https and mailto addresses only.
      await host.waitFor(/^pagehost: open mailto:/, from);
      assert.ok(!host.events.slice(from).some((l) => l.startsWith('pagehost: open http:')));
    }
    await context.close();
  }
  // A card that cannot be fetched leaves the default text.
  const { page, context, rec } = await openPage(browser, host, 'start.html', { fixtures: { contact: (r) => r.abort() } });
  await until(() => rec.requests.includes('contact'));
  await answered(page);
  assert.equal(await page.locator('#help').textContent(), 'Inkra runs in the background and opens automatically from the Affinity script.');
  await context.close();
});

test('the version notice appears only for a newer version', async () => {
  const cases = [
    [{ current: '1.0', latest: '1.0.1', notes: '', url: 'https://zelvane.example/get' }, 'You have 1.0.', 'https://zelvane.example/get'],
    [{ current: '1.0', latest: '1.2', notes: 'Faster <b>plates</b>', url: 'http://zelvane.example/get' }, 'Faster <b>plates</b>', 'https://zelvane.com/inkra/download'],
    [{ current: '1.0', latest: '1.10', notes: 'x', url: '' }, 'x', 'https://zelvane.com/inkra/download'],
    [{ current: '1.0', latest: '1.0' }, null],
    [{ current: '1.0', latest: '0.9.9' }, null],
    [{ current: '1.0' }, null],
  ];
  for (const [record, text, url] of cases) {
    const { page, context, rec } = await openPage(browser, host, 'start.html', { fixtures: { update: (r) => json(r, record) } });
    if (text !== null) await until(() => page.locator('#notice').isVisible(), 15000, JSON.stringify(record));
    else {
      await until(() => rec.requests.includes('update'));
      await answered(page);
      assert.ok(!(await page.locator('#notice').isVisible()), JSON.stringify(record));
    }
    if (text !== null) {
      assert.equal(await page.locator('#notice-title').textContent(), 'Inkra ' + record.latest + ' is available');
      assert.equal(await page.locator('#notice-text').textContent(), text);
      assert.equal(await page.locator('#notice b b').count(), 0);
      await page.getByRole('button', { name: 'Download' }).click();
      await until(() => rec.messages.includes('openurl?' + url));
    }
    await context.close();
  }
  // The real host's own record (no newer version) shows nothing.
  const { page, context, rec } = await openPage(browser, host, 'start.html');
  await until(() => rec.requests.includes('update'));
  await answered(page);
  assert.ok(!(await page.locator('#notice').isVisible()));
  await context.close();
});

test('FAQ takes the place of the set-up box; Close and Escape close the window', async () => {
  const { page, context, rec } = await openPage(browser, host, 'start.html');
  const faq = page.locator('#faq-button');
  assert.ok(!(await page.locator('#faq').isVisible()));
  await faq.click();
  assert.ok(await page.locator('#faq').isVisible());
  assert.ok(!(await page.locator('#setup').isVisible()));
  assert.equal(await faq.textContent(), 'Hide FAQ');
  assert.equal(await faq.getAttribute('aria-expanded'), 'true');
  assert.deepEqual(await page.locator('summary').allTextContents(), [
    "Affinity says the script can't open files", 'Affinity says “Open Inkra”', 'Windows protected your PC',
  ]);
  await faq.click();
  assert.ok(await page.locator('#setup').isVisible());
  assert.equal(await faq.textContent(), 'FAQ');
  assert.equal(await faq.getAttribute('aria-expanded'), 'false');

  await page.getByRole('button', { name: 'Close' }).click();
  await page.keyboard.press('Escape');
  await until(() => rec.answers.length >= 3);
  assert.deepEqual(rec.messages.filter((m) => !m.startsWith('log?')), ['closestart', 'closestart']);
  assert.deepEqual(rec.answers.filter((a) => a.close), [{ close: 'start' }, { close: 'start' }]);
  assert.ok(rec.messages.includes('log?ui ready'));
  assert.deepEqual(rec.errors, []);
  assert.deepEqual(rec.outside, []);
  await context.close();
});
