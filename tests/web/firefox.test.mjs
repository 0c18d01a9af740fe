// The page in Debian's Firefox ESR, over file://: it loads, writes and reads
// as the command line does. playwright-core speaks to a newer Firefox than
// Debian's, so the browser is driven here through WebDriver BiDi itself.
//   QUORVANE_PAGE=build-web/quorvane.html QUORVANE_CLI=build/cli/quorvane-cli node --test tests/web/
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(join(root, 'web/package.json'));
const WebSocket = require('ws');

const pagePath = resolve(root, process.env.QUORVANE_PAGE || 'build-web/quorvane.html');
const cli = resolve(root, process.env.QUORVANE_CLI || 'build/cli/quorvane-cli');
const firefoxPath = process.env.QUORVANE_FIREFOX || '/usr/bin/firefox-esr';

// A few commands of WebDriver BiDi, and nothing of its events.
class Bidi {
  constructor(socket) {
    this.socket = socket;
    this.next = 1;
    this.waiting = new Map();
    socket.on('message', (data) => {
      const m = JSON.parse(data);
      const w = this.waiting.get(m.id);
      if (!w) return;
      this.waiting.delete(m.id);
      if (m.type === 'error') w.reject(new Error(`${m.error}: ${m.message}`));
      else w.resolve(m.result);
    });
  }

  send(method, params = {}) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  // The value of a script in the page; a node comes back as its reference.
  async evaluate(expression) {
    const r = await this.send('script.evaluate', {
      expression, target: { context: this.context }, awaitPromise: true, resultOwnership: 'none' });
    if (r.type === 'exception') throw new Error(`${expression}: ${r.exceptionDetails.text}`);
    return r.result;
  }

  // Plain values come back through JSON: BiDi tags each part of an array.
  async value(expression) {
    const r = await this.evaluate(`JSON.stringify(${expression})`);
    return r.value === undefined ? undefined : JSON.parse(r.value);
  }

  async until(expression, timeout = 30000) {
    const end = Date.now() + timeout;
    for (;;) {
      if (await this.value(expression)) return;
      if (Date.now() > end) throw new Error(`never true: ${expression}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async setFiles(selector, files) {
    const element = await this.evaluate(`document.querySelector(${JSON.stringify(selector)})`);
    await this.send('input.setFiles', { context: this.context, element: { sharedId: element.sharedId }, files });
  }
}

let work;
let firefox;
let bidi;
const at = (...parts) => join(work, ...parts);
const cliRun = (args, cwd) => spawnSync(cli, args, { cwd, encoding: 'utf8' });
const sentences = (text) => text.split('\n').filter(Boolean).map((l) => l.replace(/^quorvane-cli: /, ''));

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'quorvane-firefox-'));
  mkdirSync(at('profile'));
  mkdirSync(at('downloads'));
  mkdirSync(at('plain'));
  // Downloads go into a folder of the test's, without asking.
  writeFileSync(at('profile', 'user.js'), [
    ['browser.download.folderList', 2], ['browser.download.dir', at('downloads')],
    ['browser.download.useDownloadDir', true], ['browser.download.always_ask_before_handling_new_types', false],
    ['browser.download.alwaysOpenPanel', false], ['browser.download.start_downloads_in_tmp_dir', false],
  ].map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});`).join('\n'));
  const bytes = Buffer.alloc(20000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7919) % 251 < 40 ? i & 0xff : 0;
  writeFileSync(at('plain', 'Zelda.srm'), bytes);
  writeFileSync(at('plain', 'Metroid – メトロイド.sav'), bytes.subarray(0, 8192));

  firefox = spawn(firefoxPath, ['--headless', '--no-remote', '--profile', at('profile'), '--remote-debugging-port=0'],
    { env: { ...process.env, HOME: work, MOZ_CRASHREPORTER_DISABLE: '1' }, stdio: ['ignore', 'ignore', 'pipe'] });
  const url = await new Promise((resolveUrl, reject) => {
    let told = '';
    firefox.stderr.on('data', (d) => {
      told += d;
      const m = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(told);
      if (m) resolveUrl(m[1]);
    });
    firefox.on('exit', (code) => reject(new Error(`firefox-esr ended (${code}): ${told}`)));
  });
  const socket = new WebSocket(`${url}/session`);
  await new Promise((r, reject) => { socket.on('open', r); socket.on('error', reject); });
  bidi = new Bidi(socket);
  await bidi.send('session.new', { capabilities: {} });
  const tree = await bidi.send('browsingContext.getTree', {});
  bidi.context = tree.contexts[0].context;
});

after(async () => {
  if (bidi) await bidi.send('session.end').catch(() => {});
  bidi?.socket.close();
  firefox?.kill();
  if (firefox && firefox.exitCode === null) await new Promise((r) => firefox.on('exit', r));
  if (work) rmSync(work, { recursive: true, force: true });
});

const linesOf = () => bidi.value("Array.from(document.querySelectorAll('#lines li .sentence'), (s) => s.textContent)");

async function press(button) {
  await bidi.evaluate(`document.querySelector('${button}').click()`);
  await bidi.until("!document.querySelector('#pick-files').disabled");
}

// Clicks the download and waits for the file it saves.
async function download(name) {
  const path = at('downloads', name);
  rmSync(path, { force: true });
  await bidi.evaluate("document.querySelector('#download').click()");
  const end = Date.now() + 20000;
  while (!existsSync(path) || existsSync(`${path}.part`)) {
    if (Date.now() > end) throw new Error(`${name} was not saved: ${readdirSync(at('downloads'))}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  await new Promise((r) => setTimeout(r, 200));
  return readFileSync(path);
}

describe('the page in Firefox ESR', () => {
  test('loads from file://, writes and reads as the command line does', async () => {
    await bidi.send('browsingContext.navigate', { context: bidi.context, url: pathToFileURL(pagePath).href, wait: 'complete' });
    await bidi.until("document.documentElement.dataset.ready === 'true'");

    cpSync(at('plain'), at('native'), { recursive: true });
    const names = readdirSync(at('native')).sort();
    const native = cliRun(['-v', 'write', ...names], at('native'));
    await bidi.setFiles('#files', names.map((n) => at('plain', n)));
    await press('#write');
    assert.deepEqual(await linesOf(), sentences(native.stderr));

    await bidi.setFiles('#files', [at('native', 'Zelda.srm')]);
    await bidi.until("document.querySelector('#chosen').textContent === '1 file chosen: Zelda.srm'");
    await bidi.evaluate("document.querySelector('#ext').value = '.sav'");
    await press('#read');
    assert.deepEqual(await linesOf(), ['Zelda.srm: read into Zelda.sav']);
    assert.equal(await bidi.value("document.querySelector('#download').textContent"),
      'Download Zelda.sav (save, 20,000 bytes)');
    assert.ok((await download('Zelda.sav')).equals(readFileSync(at('plain', 'Zelda.srm'))), 'not the save');
    // That read went through the Worker that reads the files, beside the one that converts.
    const { realms } = await bidi.send('script.getRealms', { context: bidi.context });
    assert.equal(realms.filter((r) => r.type === 'dedicated-worker').length, 2, JSON.stringify(realms));

    // The container written here is the native one.
    await bidi.setFiles('#files', [at('plain', 'Zelda.srm')]);
    await bidi.until("document.querySelector('#chosen').textContent === '1 file chosen: Zelda.srm'");
    await press('#write');
    assert.ok((await download('Zelda.srm')).equals(readFileSync(at('native', 'Zelda.srm'))), 'not the native container');
  });
});
