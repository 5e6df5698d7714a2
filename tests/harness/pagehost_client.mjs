// Helpers of the pagehost suites: start the harness on a fresh temporary
// desktop, send a job as the bridge leaves it, wait for a state.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, renameSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts pagehost with extra arguments; resolves its base address.
export function startHost(desktop, appdata, args = []) {
  const child = spawn(process.env.PAGEHOST, ['--desktop', desktop, '--appdata', appdata, ...args], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const url = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    child.on('exit', (code) => reject(new Error(`pagehost exited ${code}`)));
  });
  child.stderr.resume();
  return { child, url };
}

// A temporary root with Desktop and AppData folders.
export function tempRoot() {
  const root = mkdtempSync(join(tmpdir(), 'pagehost-'));
  const desktop = join(root, 'Desktop');
  const appdata = join(root, 'AppData');
  mkdirSync(desktop);
  mkdirSync(appdata);
  return { root, desktop, appdata, job: join(desktop, 'ZELVANE', 'job') };
}

// Writes a w x h job of the given RGBA bytes and waits until info shows it.
export async function sendJob(url, job, w, h, pixels, request = `w=${w}&h=${h}&tool=inkra&cm=10`) {
  writeFileSync(join(job, 'source.rgba'), pixels);
  writeFileSync(join(job, 'name.txt'), 'Logo');
  writeFileSync(join(job, 'job.tmp'), request);
  renameSync(join(job, 'job.tmp'), join(job, 'job.txt'));
  for (let i = 0; i < 50; i++) {
    const info = await (await fetch(url + 'info')).json();
    if (info.w === w && info.h === h) return info;
    await sleep(100);
  }
  throw new Error('the job was not taken');
}

// Polls status until the state is no longer running.
export async function waitDone(url) {
  let status;
  for (let i = 0; i < 300; i++) {
    status = await (await fetch(url + 'status')).json();
    if (status.state !== 'running') return status;
    await sleep(30);
  }
  return status;
}
