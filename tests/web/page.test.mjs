// The page, driven in Chromium over file:// as a person would use it: its
// lines and downloads must be those of the native command line on the same
// files, byte for byte.
//   QUORVANE_PAGE=build-web/quorvane.html QUORVANE_CLI=build/cli/quorvane-cli node --test tests/web/
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { randomBytes } from 'node:crypto';
import { crc32, deflateSync } from 'node:zlib';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(join(root, 'web/package.json'));
const { chromium } = require('playwright-core');
const { unzipSync } = require('fflate');
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const pagePath = resolve(root, process.env.QUORVANE_PAGE || 'build-web/quorvane.html');
const cli = resolve(root, process.env.QUORVANE_CLI || 'build/cli/quorvane-cli');
const browserPath = process.env.QUORVANE_CHROMIUM || '/usr/bin/chromium';

// ---- inputs --------------------------------------------------------------------

// Bytes a save might hold: runs of one value between stretches of data.
function saveLike(size, seed) {
  const out = Buffer.alloc(size);
  let x = seed * 2654435761 + 1;
  const next = () => (x = (Math.imul(x, 1103515245) + 12345) >>> 0);
  for (let i = 0; i < size;) {
    const run = (next() % 700) + 1;
    const fill = next() & 0xff;
    // High bits: the low ones of this generator repeat within a few hundred calls.
    const data = (next() >>> 16) % 2 === 0;
    for (let k = 0; k < run && i < size; k++, i++) out[i] = data ? next() >>> 24 : fill;
  }
  return out;
}

let work;
const at = (...parts) => join(work, ...parts);

// A compressed container whose header announces `size` plain bytes.
function announcing(size, plain) {
  const packed = deflateSync(plain);
  const header = Buffer.alloc(24);
  header.write('RTN5', 0, 'latin1');
  header.writeUInt16LE(1, 4);
  header.writeUInt16LE(1, 6);
  header.writeUInt32LE(size, 8);
  header.writeUInt32LE(packed.length, 12);
  header.writeUInt32LE(24, 16);
  header.writeUInt32LE(crc32(plain), 20);
  return Buffer.concat([header, packed]);
}

function cliRun(args, cwd) {
  const r = spawnSync(cli, args, { cwd, encoding: 'utf8' });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

// The command line's sentences, without its name in front.
const sentences = (text) => text.split('\n').filter(Boolean).map((l) => l.replace(/^quorvane-cli: /, ''));

let browser;
before(async () => {
  statSync(pagePath);
  statSync(cli);
  work = mkdtempSync(join(tmpdir(), 'quorvane-page-'));
  mkdirSync(at('plain'));
  const plain = {
    'Zelda.srm': saveLike(32768, 1),
    'Metroid.sav': saveLike(8192, 2),
    'tiny.srm': Buffer.from([0x42]),
    'big.srm': saveLike(300000, 3),
    'empty.srm': Buffer.alloc(0),
    'Wario Land – ワリオ.srm': saveLike(4096, 4),
  };
  for (const [name, bytes] of Object.entries(plain)) writeFileSync(at('plain', name), bytes);
  // Containers made by the native build; one of them damaged afterwards.
  cpSync(at('plain'), at('packed'), { recursive: true });
  rmSync(at('packed', 'empty.srm'));
  cliRun(['write', ...readdirSync(at('packed'))], at('packed'));
  const damaged = readFileSync(at('packed', 'Metroid.sav'));
  damaged[damaged.length - 3] ^= 0xff;
  writeFileSync(at('packed', 'broken.srm'), damaged);
  writeFileSync(at('packed', 'not a container.txt'), 'just some text\n');
  // Headers announcing far more than their few bytes give, under 2 GiB and over it.
  for (const [name, announced] of [['announces 1.9 GiB.srm', 0x7ffffff0], ['announces 2 GiB.srm', 0x80000000]])
    writeFileSync(at('packed', name), announcing(announced, Buffer.from('a few bytes of a save')));
  writeFileSync(at('packed', 'empty.srm'), '');

  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  browser = await chromium.launch({ executablePath: browserPath, args });
});

after(async () => {
  await browser?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// A fresh page with nothing chosen; every request it makes is recorded.
async function openPage() {
  const page = await browser.newPage({ acceptDownloads: true });
  const requests = [];
  const errors = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  await page.goto(pathToFileURL(pagePath).href);
  await page.waitForSelector('html[data-ready=true]', { state: 'attached', timeout: 10000 });
  return { page, requests, errors };
}

const filesIn = (dir) => readdirSync(dir).sort().map((name) => join(dir, name));

async function press(page, button) {
  await page.click(button);
  await page.waitForFunction(() => !document.querySelector('#pick-files').disabled);
}

// The layer's sentence of each line, without the page's mark and download beside it.
const linesOf = (page) => page.$$eval('#lines li .sentence', (items) => items.map((s) => s.textContent));

async function download(page) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  const saved = join(work, `download-${Date.now()}-${file.suggestedFilename()}`);
  await file.saveAs(saved);
  return { name: file.suggestedFilename(), bytes: readFileSync(saved) };
}

// Only what is inside the page itself: the file and the module's own data: URL.
function assertNothingLeft(requests) {
  const outside = requests.filter((u) => !u.startsWith('file:') && !u.startsWith('data:') && !u.startsWith('blob:'));
  assert.deepEqual(outside, []);
}

// ---- the tests ------------------------------------------------------------------

describe('the page', () => {
  test('writes each save as the command line does, and zips them', async () => {
    const { page, requests, errors } = await openPage();
    await page.setInputFiles('#files', filesIn(at('plain')));
    await press(page, '#write');

    cpSync(at('plain'), at('native-write'), { recursive: true });
    const names = readdirSync(at('native-write')).sort();
    const native = cliRun(['-v', 'write', ...names], at('native-write'));
    assert.deepEqual(await linesOf(page), sentences(native.err));

    const zip = await download(page);
    assert.equal(zip.name, 'retron5-files.zip');
    const entries = unzipSync(new Uint8Array(zip.bytes));
    const converted = names.filter((n) => n !== 'empty.srm');
    assert.deepEqual(Object.keys(entries).sort(), converted);
    for (const n of converted)
      assert.ok(Buffer.from(entries[n]).equals(readFileSync(at('native-write', n))), `${n} differs from the native container`);
    assert.match(await page.textContent('#summary'), /6 files, 5 converted, 1 failed/);
    assertNothingLeft(requests);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('leaves a container as it is and says so', async () => {
    const { page } = await openPage();
    await page.setInputFiles('#files', [at('packed', 'Zelda.srm'), at('packed', 'broken.srm')]);
    await press(page, '#write');
    cpSync(at('packed'), at('native-twice'), { recursive: true });
    const native = cliRun(['-v', 'write', 'Zelda.srm', 'broken.srm'], at('native-twice'));
    assert.deepEqual(await linesOf(page), sentences(native.err));
    assert.equal(await page.isHidden('#download'), true, 'nothing to download');
    await page.close();
  });

  test('reads each container as the command line does, damaged ones with their sentence', async () => {
    const { page, errors } = await openPage();
    await page.setInputFiles('#files', filesIn(at('packed')));
    await press(page, '#read');

    const names = readdirSync(at('packed')).sort();
    const native = cliRun(['-v', 'read', '--ext', '.srm', '-o', '../native-read', ...names], at('packed'));
    // The page has no folder to read into.
    const told = sentences(native.err).map((s) => s.replaceAll('../native-read/', ''));
    assert.deepEqual(await linesOf(page), told);
    assert.ok(told.some((s) => s.startsWith('broken.srm: ') && s.includes('damaged')), told.join('\n'));

    const entries = unzipSync(new Uint8Array((await download(page)).bytes));
    const outputs = readdirSync(at('native-read')).sort();
    assert.deepEqual(Object.keys(entries).sort(), outputs);
    for (const n of outputs)
      assert.ok(Buffer.from(entries[n]).equals(readFileSync(at('native-read', n))), `${n} differs from the native read`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('one result is one file, under the extension the person gives', async () => {
    const { page } = await openPage();
    await page.setInputFiles('#files', [at('packed', 'Zelda.srm')]);
    await page.fill('#ext', 'sav');
    await press(page, '#read');
    const file = await download(page);
    assert.equal(file.name, 'Zelda.sav');
    assert.ok(file.bytes.equals(readFileSync(at('plain', 'Zelda.srm'))));
    assert.deepEqual(await linesOf(page), ['Zelda.srm: read into Zelda.sav']);
    await page.close();
  });

  test('an extension that names a folder is refused, and no earlier result stays on offer', async () => {
    const { page } = await openPage();
    await page.setInputFiles('#files', [at('packed', 'Zelda.srm')]);
    await press(page, '#read');
    assert.equal(await page.isHidden('#download'), false);
    await page.fill('#ext', '../x');
    await page.click('#read');
    assert.match(await page.textContent('#summary'), /names a folder/);
    assert.equal(await page.isHidden('#download'), true);
    assert.deepEqual(await linesOf(page), []);
    await page.close();
  });

  test('the System choice lays out GBA and Genesis saves as the command line does', async () => {
    // An 8 KiB EEPROM save as the console keeps it, and a compact Genesis save.
    const eeprom = saveLike(8192, 7);
    eeprom[8191] = 0xff;
    const gbaBuffer = Buffer.concat([Buffer.alloc(0x20000, 0xff), eeprom]);
    const compact = saveLike(8192, 8);
    compact[0] = 0x53;
    mkdirSync(at('layouts'));
    writeFileSync(at('layouts', 'Zelda.sav'), gbaBuffer);
    writeFileSync(at('layouts', 'Sonic.srm'), compact);
    cliRun(['write', 'Zelda.sav'], at('layouts'));
    const native = (args) => {
      rmSync(at('layouts-native'), { recursive: true, force: true });
      cpSync(at('layouts'), at('layouts-native'), { recursive: true });
      const r = cliRun(['-v', ...args], at('layouts-native'));
      return r;
    };
    const { page, errors } = await openPage();
    assert.equal(await page.inputValue('#system'), 'stored');
    assert.equal(await page.textContent('label[for=system]'), 'System');
    assert.deepEqual(await page.$$eval('#system option', (o) => o.map((x) => x.textContent)), [
      'As stored', 'Game Boy Advance', 'Genesis / Mega Drive (compact)', 'Genesis / Mega Drive (doubled)',
      'Genesis / Mega Drive (as the console keeps it)']);

    // As stored: the bytes as they are, and the hint the command line gives.
    await page.setInputFiles('#files', [at('layouts', 'Zelda.sav')]);
    await page.fill('#ext', '.sav');
    await press(page, '#read');
    let told = native(['read', '--ext', '.sav', '-o', 'out', 'Zelda.sav']);
    assert.deepEqual(await linesOf(page), sentences(told.err).map((s) => s.replace('out/', '')));
    assert.match((await linesOf(page))[1], /--system gba gives the save emulators use/);
    assert.ok((await download(page)).bytes.equals(gbaBuffer));

    await page.selectOption('#system', 'gba');
    await press(page, '#read');
    told = native(['read', '--system', 'gba', '--ext', '.sav', '-o', 'out', 'Zelda.sav']);
    assert.deepEqual(await linesOf(page), sentences(told.err).map((s) => s.replace('out/', '')));
    assert.ok((await download(page)).bytes.equals(eeprom), 'not the 8 KiB emulators use');

    // Write for the console, then read it back compact.
    await page.setInputFiles('#files', [at('layouts', 'Sonic.srm')]);
    await page.selectOption('#system', 'genesis-compact');
    await press(page, '#write');
    told = native(['write', '--system', 'genesis', '--genesis', 'compact', 'Sonic.srm']);
    assert.deepEqual(await linesOf(page), sentences(told.err));
    const written = await download(page);
    assert.ok(written.bytes.equals(readFileSync(at('layouts-native', 'Sonic.srm'))));
    writeFileSync(at('layouts', 'Sonic.rtn'), written.bytes);
    await page.setInputFiles('#files', [at('layouts', 'Sonic.rtn')]);
    await press(page, '#read');
    const back = await download(page);
    assert.ok(back.bytes.equals(Buffer.concat([compact, Buffer.alloc(0x8000 - 8192, 0xff)])));
    // A refusal: a GBA layout asked of a save that is no GBA buffer.
    await page.selectOption('#system', 'gba');
    await press(page, '#read');
    assert.deepEqual(await linesOf(page), ['Sonic.rtn: not a GBA save as the console keeps it (65536 bytes, not 139264); nothing written']);
    assert.equal(await page.isHidden('#download'), true);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('shows each header as info does', async () => {
    // A container written twice is told as info tells it.
    cpSync(at('packed', 'Zelda.srm'), at('packed', 'twice.srm'));
    cliRun(['write', '--force', 'twice.srm'], at('packed'));
    const { page } = await openPage();
    await page.setInputFiles('#files', filesIn(at('packed')));
    await press(page, '#headers');
    const names = readdirSync(at('packed')).sort();
    const native = cliRun(['info', ...names], at('packed'));
    // info tells the containers on stdout and the failures on stderr; the page lists both in order.
    const told = [...native.out.split('\n'), ...sentences(native.err)].filter(Boolean);
    const expected = names.map((n) => told.find((l) => l.startsWith(`${n}: `)));
    assert.deepEqual(await linesOf(page), expected);
    // Those whose data does not read are marked, as info's exit status marks them.
    const failed = await page.$$eval('#lines li.failed .sentence', (items) => items.map((s) => s.textContent.split(':')[0]));
    assert.deepEqual(failed, ['announces 1.9 GiB.srm', 'announces 2 GiB.srm', 'broken.srm', 'empty.srm', 'not a container.txt']);
    assert.ok((await linesOf(page)).some((l) => l.startsWith('twice.srm: ') && l.endsWith('; holds a container: written twice?')));
    assert.equal(native.status, 1);
    await page.close();
  });

  test('names with control characters or beyond U+FFFF are told in the command line\'s text and order', async () => {
    const names = ['new\nline.srm', 'tab\there.srm', 'esc\x1b[31mred.srm', 'cr\rret.srm', 'nel\u0085x.srm',
      '\u{1f3ae}.srm', '\uff5a.srm', '\ue000.srm', '\u00e9.srm'];
    mkdirSync(at('odd', 'card'), { recursive: true });
    names.forEach((n, i) => writeFileSync(at('odd', 'card', n), saveLike(600, 50 + i)));
    cpSync(at('odd', 'card'), at('odd-native', 'card'), { recursive: true });
    const native = cliRun(['-v', 'write', '-r', 'card'], at('odd-native'));
    const { page } = await openPage();
    await page.setInputFiles('#folder', at('odd', 'card'));
    await press(page, '#write');
    assert.deepEqual(await linesOf(page), sentences(native.err));
    await page.setInputFiles('#files', [at('odd-native', 'card', 'new\nline.srm')]);
    await press(page, '#headers');
    assert.deepEqual(await linesOf(page), [cliRun(['info', 'new\nline.srm'], at('odd-native', 'card')).out.trim()]);
    await page.close();
  });

  test('a folder keeps its paths inside the zip', async () => {
    mkdirSync(at('card', 'SNES'), { recursive: true });
    mkdirSync(at('card', 'GBA'), { recursive: true });
    writeFileSync(at('card', 'SNES', 'Zelda.srm'), saveLike(8192, 7));
    writeFileSync(at('card', 'GBA', 'Zelda.srm'), saveLike(65536, 8));
    // What a stopped conversion and a stopped read leave: never saves.
    writeFileSync(at('card', 'SNES', 'Zelda.srm.sav'), saveLike(100, 9));
    writeFileSync(at('card', 'GBA', '.quorvane-abcdefghij.tmp'), saveLike(100, 10));
    cpSync(at('card'), at('gathered', 'card'), { recursive: true });
    const native = cliRun(['-v', 'write', '-r', 'card'], at('gathered'));
    const { page } = await openPage();
    await page.setInputFiles('#folder', at('card'));
    await press(page, '#write');
    // Left out by the command line's own rule and words (its write in place then finds the work file in the way).
    const leftOut = (lines) => lines.filter((l) => l.endsWith(', left out')).sort();
    assert.deepEqual(leftOut(await linesOf(page)), leftOut(sentences(native.err)));
    assert.deepEqual(await linesOf(page), [
      'card/GBA/.quorvane-abcdefghij.tmp: temporary of a conversion that was stopped, left out',
      'card/GBA/Zelda.srm: written, compressed',
      'card/SNES/Zelda.srm: written, compressed',
      'card/SNES/Zelda.srm.sav: work file of card/SNES/Zelda.srm, left out',
    ]);
    rmSync(at('card', 'SNES', 'Zelda.srm.sav'));
    rmSync(at('card', 'GBA', '.quorvane-abcdefghij.tmp'));
    const entries = unzipSync(new Uint8Array((await download(page)).bytes));
    assert.deepEqual(Object.keys(entries).sort(), ['card/GBA/Zelda.srm', 'card/SNES/Zelda.srm']);
    cpSync(at('card'), at('native-card'), { recursive: true });
    cliRun(['write', '-r', '.'], at('native-card'));
    for (const n of ['GBA/Zelda.srm', 'SNES/Zelda.srm'])
      assert.ok(Buffer.from(entries[`card/${n}`]).equals(readFileSync(at('native-card', n))), n);
    await page.close();
  });

  test('files dropped on the page are chosen', async () => {
    const { page } = await openPage();
    const bytes = [...readFileSync(at('plain', 'Metroid.sav'))];
    await page.evaluate((data) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(data)], 'Metroid.sav'));
      for (const type of ['dragenter', 'dragover', 'drop'])
        document.body.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, bytes);
    await page.waitForFunction(() => !document.querySelector('#write').disabled);
    assert.equal(await page.textContent('#chosen'), '1 file chosen: Metroid.sav');
    assert.equal(await page.evaluate(() => document.body.classList.contains('dropping')), false);
    await press(page, '#write');
    const file = await download(page);
    assert.ok(file.bytes.equals(readFileSync(at('native-write', 'Metroid.sav'))), 'not the native container');
    await page.close();
  });

  test('two containers that would give one name are both refused', async () => {
    mkdirSync(at('clash'));
    cpSync(at('packed', 'Zelda.srm'), at('clash', 'Zelda.srm'));
    cpSync(at('packed', 'Zelda.srm'), at('clash', 'Zelda.bin'));
    const { page } = await openPage();
    await page.setInputFiles('#files', filesIn(at('clash')));
    await press(page, '#read');
    const native = cliRun(['read', '--ext', '.srm', '-o', 'out', 'Zelda.bin', 'Zelda.srm'], at('clash'));
    const told = sentences(native.err).map((s) => s.replaceAll('out/', ''));
    assert.deepEqual(await linesOf(page), told);
    assert.equal(told.length, 2);
    await page.close();
  });

  test('can be used with the keyboard alone', async () => {
    const { page } = await openPage();
    await page.setInputFiles('#files', [at('plain', 'Zelda.srm')]);
    await page.focus('body');
    // The order a person meets the controls in.
    const order = [];
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => document.activeElement.id));
    }
    // The extension sits beside the button it is for.
    assert.deepEqual(order, ['pick-files', 'add-files', 'pick-folder', 'clear', 'write', 'read', 'ext', 'headers']);
    await page.focus('#write');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#download:not([hidden])');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'download', 'the result is where focus goes');
    const [file] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
    assert.equal(file.suggestedFilename(), 'Zelda.srm');
    await page.close();
  });

  test('a folder of 2,000 saves gets 2,000 lines and one zip of them all', async () => {
    mkdirSync(at('many', 'deep', 'er'), { recursive: true });
    for (let i = 0; i < 2000; i++)
      writeFileSync(at('many', i % 2 ? 'deep/er' : '', `s${String(i).padStart(4, '0')}.srm`), saveLike(64 + (i % 50) * 37, i + 10));
    const { page, errors } = await openPage();
    await page.setInputFiles('#folder', at('many'));
    await press(page, '#write');
    const lines = await linesOf(page);
    assert.equal(lines.length, 2000);
    assert.ok(lines.every((l) => l.endsWith(': written, compressed')), lines.find((l) => !l.endsWith('compressed')));
    const entries = unzipSync(new Uint8Array((await download(page)).bytes));
    assert.equal(Object.keys(entries).length, 2000);
    cpSync(at('many'), at('native-many'), { recursive: true });
    cliRun(['write', '-r', '.'], at('native-many'));
    for (const n of ['s0000.srm', 'deep/er/s1999.srm', 's1000.srm'])
      assert.ok(Buffer.from(entries[`many/${n}`]).equals(readFileSync(at('native-many', n))), n);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a 300 MB save does not stop the page', async () => {
    const huge = at('huge.srm');
    writeFileSync(huge, Buffer.alloc(300 * 1024 * 1024, 0xff));
    const { page, errors } = await openPage();
    await page.setInputFiles('#files', [huge]);
    await press(page, '#write');
    assert.deepEqual(await linesOf(page), ['huge.srm: written, compressed']);
    // and the page goes on working
    await page.setInputFiles('#files', [at('packed', 'Zelda.srm')]);
    await press(page, '#read');
    assert.deepEqual(await linesOf(page), ['Zelda.srm: read into Zelda.srm']);
    assert.deepEqual(errors, []);
    rmSync(huge);
    await page.close();
  });

  test('takes screenshots: desktop (for the documentation), phone, dark and 200 % zoom', async () => {
    // A window of 900 px at 200 % zoom lays the page out in 450 CSS pixels, each drawn twice as large.
    const looks = [
      ['page.png', { viewport: { width: 900, height: 760 } }],
      ['page-phone.png', { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 1 }],
      ['page-dark.png', { viewport: { width: 900, height: 760 }, colorScheme: 'dark' }],
      ['page-zoom.png', { viewport: { width: 450, height: 600 }, deviceScaleFactor: 2 }],
    ];
    const dir = process.env.QUORVANE_PAGE_SHOTS || work;
    for (const [name, options] of looks) {
      const context = await browser.newContext(options);
      const page = await context.newPage();
      await page.goto(pathToFileURL(pagePath).href);
      await page.waitForSelector('html[data-ready=true]', { state: 'attached' });
      await page.setInputFiles('#files', [...['Zelda.srm', 'Metroid.sav', 'tiny.srm'].map((n) => at('plain', n)),
        at('packed', 'big.srm')]);
      await press(page, '#write');
      // Lines below the window are laid out only once in view; a screenshot of
      // the whole page is taken with all of it in view.
      const height = await page.evaluate(() => document.documentElement.scrollHeight);
      await page.setViewportSize({ width: options.viewport.width, height: Math.max(options.viewport.height, height) });
      const shot = name === 'page.png' && process.env.QUORVANE_PAGE_SCREENSHOT || join(dir, name);
      await page.screenshot({ path: shot, fullPage: true });
      assert.ok(statSync(shot).size > 10000);
      // Nothing is wider than the window: no sideways scrolling.
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, name);
      await context.close();
    }
  });
});

// ---- the page as people use it ------------------------------------------------------

// A real drop, as the browser makes it from files on disk: the page is
// opened from file://, where the older entries of a drop cannot be read.
async function dropPaths(page, files, items = []) {
  const cdp = await page.context().newCDPSession(page);
  const data = { items, files, dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop'])
    await cdp.send('Input.dispatchDragEvent', { type, x: 300, y: 300, data });
  await cdp.detach();
}

const chosenPaths = (page) => page.$$eval('#chosen-list li', (items) => items.map((li) => li.textContent));
const marksOf = (page) => page.$$eval('#lines li .mark', (items) => items.map((m) => m.textContent));

// The zip's own records, read here rather than trusted to an unzipper.
function zipRecords(bytes) {
  const end = bytes.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  let at = bytes.readUInt32LE(end + 16);
  const records = [];
  for (let k = 0; k < bytes.readUInt16LE(end + 10); k++) {
    assert.equal(bytes.readUInt32LE(at), 0x02014b50);
    const nameLength = bytes.readUInt16LE(at + 28);
    const local = bytes.readUInt32LE(at + 42);
    const size = bytes.readUInt32LE(at + 20);
    const localName = bytes.readUInt16LE(local + 26) + bytes.readUInt16LE(local + 28);
    records.push({
      madeOn: bytes[at + 5], flags: bytes.readUInt16LE(at + 8), method: bytes.readUInt16LE(at + 10),
      crc: bytes.readUInt32LE(at + 16), size, mode: bytes.readUInt32LE(at + 38) >>> 16,
      name: bytes.subarray(at + 46, at + 46 + nameLength).toString('utf8'),
      localCrc: bytes.readUInt32LE(local + 14),
      data: bytes.subarray(local + 30 + localName, local + 30 + localName + size),
    });
    at += 46 + nameLength + bytes.readUInt16LE(at + 30) + bytes.readUInt16LE(at + 32);
  }
  return records;
}

// The native containers of the plain saves named, made in a folder of their own.
function nativeWrite(dir, names) {
  mkdirSync(at(dir));
  for (const n of names) cpSync(at('plain', n), at(dir, n));
  cliRun(['write', ...names], at(dir));
  return (n) => readFileSync(at(dir, n));
}

describe('the page as people use it', () => {
  test('files and folders dropped from the disk are chosen, and a drop without files keeps the choice', async () => {
    mkdirSync(at('dropped', 'card', 'SNES', 'deep'), { recursive: true });
    writeFileSync(at('dropped', 'card', 'SNES', 'Zelda.srm'), saveLike(8192, 21));
    writeFileSync(at('dropped', 'card', 'SNES', 'deep', 'Mario.srm'), saveLike(2048, 22));
    writeFileSync(at('dropped', 'card', 'top.srm'), saveLike(512, 23));
    const { page, errors } = await openPage();
    const cases = [
      { files: [at('plain', 'Metroid.sav')], chosen: ['Metroid.sav'] },
      { files: [at('plain', 'Metroid.sav'), at('plain', 'Zelda.srm')], chosen: ['Metroid.sav', 'Zelda.srm'] },
      { files: [at('dropped', 'card')], chosen: ['card/SNES/Zelda.srm', 'card/SNES/deep/Mario.srm', 'card/top.srm'] },
      { files: [at('plain', 'tiny.srm'), at('dropped', 'card', 'SNES')],
        chosen: ['SNES/Zelda.srm', 'SNES/deep/Mario.srm', 'tiny.srm'] },
    ];
    for (const c of cases) {
      await dropPaths(page, c.files);
      // The drop is gathered after it ends, and the choice before may have as many files.
      await page.waitForFunction((want) => JSON.stringify(Array.from(document.querySelectorAll('#chosen-list li'),
        (li) => li.textContent)) === want, JSON.stringify(c.chosen), { timeout: 10000 }).catch(() => {});
      assert.deepEqual(await chosenPaths(page), c.chosen, c.files.join(', '));
      assert.equal(await page.isHidden('#choice-note'), true);
    }
    // The folder's files convert as the command line converts them.
    await press(page, '#write');
    assert.deepEqual(await linesOf(page), ['SNES/Zelda.srm: written, compressed', 'SNES/deep/Mario.srm: written, compressed',
      'tiny.srm: written, compressed']);
    const zip = unzipSync(new Uint8Array((await download(page)).bytes));
    cpSync(at('dropped', 'card'), at('dropped-native'), { recursive: true });
    cliRun(['write', '-r', '.'], at('dropped-native'));
    assert.ok(Buffer.from(zip['SNES/deep/Mario.srm']).equals(readFileSync(at('dropped-native', 'SNES', 'deep', 'Mario.srm'))));

    // Text or a link: said in one line; the choice and its results stay.
    await dropPaths(page, [], [{ mimeType: 'text/plain', data: 'Zelda.srm' }]);
    await page.waitForSelector('#choice-note:not([hidden])');
    assert.equal(await page.textContent('#choice-note'), 'That drop held no files; the choice is as it was.');
    assert.equal((await chosenPaths(page)).length, 3);
    assert.equal(await page.isDisabled('#write'), false);
    assert.equal(await page.isHidden('#download'), false);

    // A file of a dropped folder that the browser cannot read (its name is not UTF-8) is told
    // in one line, and the folder's other files are chosen.
    mkdirSync(at('dropped-bad', 'card'), { recursive: true });
    writeFileSync(at('dropped-bad', 'card', 'ok.srm'), saveLike(512, 24));
    writeFileSync(Buffer.concat([Buffer.from(at('dropped-bad', 'card', 'caf')), Buffer.from([0xe9]), Buffer.from('.srm')]),
      saveLike(512, 25));
    await dropPaths(page, [at('dropped-bad', 'card')]);
    await page.waitForFunction(() => document.querySelector('#choice-note').textContent.includes('could not be read'),
      null, { timeout: 10000 });
    assert.deepEqual(await chosenPaths(page), ['card/ok.srm']);
    assert.equal(await page.textContent('#choice-note'), '1 file of that drop could not be read and is not chosen: card/');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('converts in a Worker with its progress, and Cancel stops before the next file and keeps what is done', async () => {
    mkdirSync(at('slow'));
    // Save-like bytes compress slowly enough for a Cancel to come between files.
    for (let i = 0; i < 6; i++) writeFileSync(at('slow', `s${i}.srm`), saveLike(24 * 1024 * 1024, 30 + i));
    const { page, errors } = await openPage();
    await page.setInputFiles('#files', filesIn(at('slow')));
    await page.click('#write');
    await page.waitForFunction(() => document.querySelector('#progress-text').textContent.includes('converting s'));
    assert.equal(await page.isVisible('#progress'), true);
    assert.equal(await page.getAttribute('#progress', 'max'), '6');
    assert.match(await page.textContent('#progress-text'), /^\d of 6 files done; converting s\d\.srm…$/);
    // The progress above was shown while a save converted: the conversion is not on the page's
    // thread. Two Workers: the one with the layer, and the one that reads the files for it.
    assert.deepEqual(await Promise.all(page.workers().map((w) => w.evaluate(() => typeof createQuorvane))),
      ['function', 'undefined']);
    // A drop or a paste meanwhile is told to wait, and changes nothing.
    await dropPaths(page, [at('plain', 'tiny.srm')]);
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([1])], 'pasted.srm'));
      document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForSelector('#choice-note:not([hidden])');
    assert.equal(await page.textContent('#choice-note'), 'A run is going on: the choice is kept as it is until it ends.');
    assert.deepEqual(await chosenPaths(page), readdirSync(at('slow')).sort());
    await page.click('#cancel');
    await page.waitForFunction(() => !document.querySelector('#pick-files').disabled);
    assert.equal(await page.isHidden('#choice-note'), true);
    const summary = await page.textContent('#summary');
    const m = /^Write as Retron 5 file: 6 files, (\d) converted; cancelled, (\d) files? not begun\.$/.exec(summary);
    assert.ok(m, summary);
    const done = Number(m[1]);
    assert.ok(done >= 1 && done < 6, summary);
    assert.equal(done + Number(m[2]), 6);
    assert.equal((await linesOf(page)).length, done);
    assert.equal(await page.isHidden('#progress-box'), true);
    // What was done is on offer, and is the command line's.
    const zip = done > 1 ? unzipSync(new Uint8Array((await download(page)).bytes)) : { 's0.srm': (await download(page)).bytes };
    assert.deepEqual(Object.keys(zip).sort(), Array.from({ length: done }, (_, i) => `s${i}.srm`));
    cpSync(at('slow', 's0.srm'), at('slow-native.srm'));
    cliRun(['write', 'slow-native.srm'], work);
    assert.ok(Buffer.from(zip['s0.srm']).equals(readFileSync(at('slow-native.srm'))));
    assert.deepEqual(errors, []);
    rmSync(at('slow'), { recursive: true });
    await page.close();
  });

  test('a fault in the Worker ends its run with what was done, and the page goes on', async () => {
    mkdirSync(at('fault'));
    for (let i = 0; i < 4; i++) writeFileSync(at('fault', `f${i}.srm`), saveLike(24 * 1024 * 1024, 40 + i));
    const { page } = await openPage();
    await page.setInputFiles('#files', filesIn(at('fault')));
    await page.click('#write');
    await page.waitForFunction(() => document.querySelector('#progress-text').textContent.includes('converting f'));
    await page.workers()[0].evaluate(() => setTimeout(() => { throw new Error('a fault made by the test'); }, 0));
    await page.waitForFunction(() => !document.querySelector('#pick-files').disabled);
    const summary = await page.textContent('#summary');
    assert.match(summary, /; the converter stopped \(.*a fault made by the test\), [1-4] files? not converted\.$/);
    assert.equal((await linesOf(page)).length + Number(/(\d) files? not converted/.exec(summary)[1]), 4);
    await page.waitForSelector('html[data-ready=true]', { state: 'attached' });
    await page.setInputFiles('#files', [at('plain', 'Zelda.srm')]);
    await page.waitForFunction(() => !document.querySelector('#write').disabled);
    await press(page, '#write');
    assert.deepEqual(await linesOf(page), ['Zelda.srm: written, compressed']);
    rmSync(at('fault'), { recursive: true });
    await page.close();
  });

  test('of small files read together, one that cannot be read any more fails alone', async () => {
    // Twenty small containers are read as one group; two of them go away or change once chosen.
    mkdirSync(at('group'));
    for (let i = 0; i < 20; i++) cpSync(at('packed', 'Zelda.srm'), at('group', `z${String(i).padStart(2, '0')}.srm`));
    const { page } = await openPage();
    await page.setInputFiles('#folder', at('group'));
    await page.waitForSelector('#meant:not([hidden])');
    rmSync(at('group', 'z07.srm'));
    writeFileSync(at('group', 'z12.srm'), Buffer.concat([readFileSync(at('packed', 'Zelda.srm')), Buffer.from('more')]));
    await press(page, '#read');
    const lines = await linesOf(page);
    assert.equal(lines.length, 20);
    lines.forEach((line, i) => {
      const name = `group/z${String(i).padStart(2, '0')}.srm`;
      if (i === 7 || i === 12) assert.match(line, new RegExp(`^${name}: cannot be read \\(.+\\)$`));
      else assert.equal(line, `${name}: read into ${name}`);
    });
    mkdirSync(at('group-native'));
    cliRun(['read', '-o', at('group-native'), at('packed', 'Zelda.srm')], work);
    const native = readFileSync(at('group-native', 'Zelda.srm'));
    const entries = unzipSync(new Uint8Array((await download(page)).bytes));
    assert.equal(Object.keys(entries).length, 18);
    for (const [name, bytes] of Object.entries(entries)) assert.ok(Buffer.from(bytes).equals(native), name);
    assert.match(await page.textContent('#summary'), /20 files, 18 converted, 2 failed/);
    rmSync(at('group'), { recursive: true });
    await page.close();
  });

  test('should the Worker that reads the files stop, the rest are read all the same', async () => {
    // Large containers (of bytes that do not compress): each is read only once the conversion comes to it.
    mkdirSync(at('reader'));
    for (let i = 0; i < 4; i++) writeFileSync(at('reader', `r${i}.srm`), randomBytes(24 * 1024 * 1024));
    cpSync(at('reader'), at('reader-plain'), { recursive: true });
    cliRun(['write', ...readdirSync(at('reader'))], at('reader'));
    const { page } = await openPage();
    await page.setInputFiles('#files', filesIn(at('reader')));
    await page.click('#read');
    await page.waitForFunction(() => document.querySelector('#progress-text').textContent.includes('converting r'));
    const kinds = await Promise.all(page.workers().map((w) => w.evaluate(() => typeof createQuorvane)));
    const reader = page.workers()[kinds.indexOf('undefined')];
    await reader.evaluate(() => setTimeout(() => { throw new Error('a fault made by the test'); }, 0));
    await page.waitForFunction(() => !document.querySelector('#pick-files').disabled);
    assert.deepEqual(await linesOf(page), [0, 1, 2, 3].map((i) => `r${i}.srm: read into r${i}.srm`));
    assert.match(await page.textContent('#summary'), /4 files, 4 converted\./);
    const entries = unzipSync(new Uint8Array((await download(page)).bytes));
    for (let i = 0; i < 4; i++)
      assert.ok(Buffer.from(entries[`r${i}.srm`]).equals(readFileSync(at('reader-plain', `r${i}.srm`))), `r${i}.srm`);
    // and the next run reads without it
    await page.setInputFiles('#files', [at('packed', 'Zelda.srm')]);
    await press(page, '#read');
    assert.deepEqual(await linesOf(page), ['Zelda.srm: read into Zelda.srm']);
    rmSync(at('reader'), { recursive: true });
    rmSync(at('reader-plain'), { recursive: true });
    await page.close();
  });

  test('each line says what happened in words as well as colour; failures are counted and can be shown alone', async () => {
    const { page } = await openPage();
    await page.setInputFiles('#files', [at('packed', 'Zelda.srm'), at('plain', 'Metroid.sav'), at('plain', 'empty.srm')]);
    await press(page, '#write');
    assert.deepEqual(await marksOf(page), ['✓ written', '– left as it is', '✗ failed']);
    assert.match(await page.textContent('#summary'), /3 files, 1 converted, 1 left as it was, 1 failed\./);

    await page.setInputFiles('#files', [at('packed', 'Zelda.srm'), at('packed', 'not a container.txt'), at('plain', 'tiny.srm')]);
    await press(page, '#read');
    assert.deepEqual(await marksOf(page), ['✓ read', '✗ not a container', '✗ not a container']);
    assert.match(await page.textContent('#summary'), /3 files, 1 converted, 2 failed\./);
    await page.check('#failures-only');
    const shown = await page.$$eval('#lines li', (items) => items.filter((li) => li.offsetParent !== null)
      .map((li) => li.querySelector('.sentence').textContent.split(':')[0]));
    assert.deepEqual(shown, ['not a container.txt', 'tiny.srm']);
    await page.close();
  });

  test('a new choice clears the earlier lines and download, and the first bytes say which button is meant', async () => {
    const { page } = await openPage();
    const meant = async () => ({
      text: await page.isHidden('#meant') ? '' : await page.textContent('#meant'),
      first: await page.$eval('#actions', (a) => a.firstElementChild.querySelector('button')?.id ?? a.firstElementChild.id),
    });
    await page.setInputFiles('#files', [at('plain', 'Zelda.srm'), at('plain', 'tiny.srm')]);
    await page.waitForSelector('#meant:not([hidden])');
    assert.deepEqual(await meant(), { text: 'None of these is a Retron 5 file: Write is what you want.', first: 'write' });
    await press(page, '#write');
    assert.equal(await page.isHidden('#download'), false);

    // Someone typing the extension as the answer comes keeps the field and the caret.
    await page.focus('#ext');
    await page.$eval('#ext', (e) => e.setSelectionRange(1, 3));
    await page.setInputFiles('#files', [at('packed', 'Zelda.srm'), at('packed', 'broken.srm')]);
    assert.deepEqual(await linesOf(page), []);
    assert.equal(await page.isHidden('#download'), true);
    assert.equal(await page.textContent('#summary'), 'Nothing converted yet.');
    await page.waitForFunction(() => document.querySelector('#actions').firstElementChild.id === 'read-group');
    assert.deepEqual(await meant(), { text: 'These are all Retron 5 files: Read is what you want.', first: 'read' });
    assert.deepEqual(await page.evaluate(() => {
      const e = document.activeElement;
      return [e.id, e.selectionStart, e.selectionEnd];
    }), ['ext', 1, 3]);

    // Both kinds: no advice, and Write first again.
    await page.setInputFiles('#files', [at('packed', 'Zelda.srm'), at('plain', 'tiny.srm')]);
    await page.waitForFunction(() => document.querySelector('#actions').firstElementChild.id === 'write');
    assert.deepEqual(await meant(), { text: '', first: 'write' });

    // An empty file is neither a save Write takes nor a container: no advice while one is chosen.
    for (const files of [[at('plain', 'empty.srm')], [at('plain', 'Zelda.srm'), at('plain', 'empty.srm')]]) {
      await page.setInputFiles('#files', files);
      await page.waitForSelector('#meant[data-answered=true]', { state: 'attached' });
      assert.deepEqual(await meant(), { text: '', first: 'write' }, files.join(', '));
    }
    await page.close();
  });

  test('each result has its own download, named with its kind and size, and the zip is Unix-made and stored', async () => {
    const { page } = await openPage();
    await page.setInputFiles('#files', [at('plain', 'Zelda.srm'), at('plain', 'Wario Land – ワリオ.srm')]);
    await press(page, '#write');
    const native = nativeWrite('native-links', ['Zelda.srm', 'Wario Land – ワリオ.srm']);
    const container = native('Zelda.srm');
    const links = await page.$$eval('#lines .line-download', (a) => a.map((x) => x.textContent));
    const size = (n) => `${n.toLocaleString('en')} bytes`;
    assert.deepEqual(links, [
      `Download Wario Land – ワリオ.srm (Retron 5 file, ${size(native('Wario Land – ワリオ.srm').length)})`,
      `Download Zelda.srm (Retron 5 file, ${size(container.length)})`]);
    const [one] = await Promise.all([page.waitForEvent('download'), page.click('#lines li:nth-child(2) .line-download')]);
    assert.equal(one.suggestedFilename(), 'Zelda.srm');
    const saved = at('one-download.srm');
    await one.saveAs(saved);
    assert.ok(readFileSync(saved).equals(container));

    const zip = await download(page);
    assert.match(await page.textContent('#download'), /^Download retron5-files\.zip \(zip of 2 Retron 5 files, [\d,]+ bytes\)$/);
    const records = zipRecords(zip.bytes);
    assert.deepEqual(records.map((r) => r.name), ['Wario Land – ワリオ.srm', 'Zelda.srm']);
    for (const r of records) {
      assert.deepEqual([r.madeOn, r.mode.toString(8), r.method, r.flags & 0x800], [3, '100644', 0, 0x800], r.name);
      assert.equal(r.crc, crc32(r.data), r.name);
      assert.equal(r.localCrc, r.crc, r.name);
      assert.ok(r.data.equals(native(r.name)), r.name);
    }
    // Debian's unzip gives the name as it was, and the usual mode.
    const out = at('unzipped');
    mkdirSync(out);
    writeFileSync(at('page.zip'), zip.bytes);
    execFileSync('unzip', ['-q', at('page.zip'), '-d', out]);
    assert.deepEqual(readdirSync(out).sort(), ['Wario Land – ワリオ.srm', 'Zelda.srm']);
    assert.equal((statSync(join(out, 'Zelda.srm')).mode & 0o777).toString(8), '644');
    await page.close();
  });

  test('a download larger than a browser can save is offered with a warning', async () => {
    const big = at('600 MB.srm');
    writeFileSync(big, announcing(600 * 1000 * 1000, Buffer.alloc(600 * 1000 * 1000, 0xff)));
    const { page, errors } = await openPage();
    await page.setInputFiles('#files', [big]);
    await press(page, '#read');
    assert.deepEqual(await linesOf(page), ['600 MB.srm: read into 600 MB.srm']);
    assert.equal(await page.textContent('#download'), 'Download 600 MB.srm (save, 600 MB)');
    assert.equal(await page.isVisible('#download-warning'), true);
    assert.match(await page.textContent('#download-warning'), /^⚠ At 600 MB this download is larger than a browser can be relied on to save/);
    // A small one gets none.
    await page.setInputFiles('#files', [at('packed', 'Zelda.srm')]);
    await press(page, '#read');
    assert.equal(await page.isHidden('#download-warning'), true);
    assert.deepEqual(errors, []);
    rmSync(big);
    await page.close();
  });

  test('the extension takes a few letters or digits after an optional dot, says why else, and is remembered', async () => {
    const { page } = await openPage();
    assert.equal(await page.inputValue('#ext'), '.srm');
    assert.deepEqual(await page.$$eval('#ext-choices option', (o) => o.map((x) => x.value)), ['.srm', '.sav']);
    await page.setInputFiles('#files', [at('packed', 'Zelda.srm')]);
    const cases = [
      ['', /cannot be empty/],
      ['.', /cannot be empty/],
      ['.s:r*m', /only the letters A to Z \(a–z\), digits, "_" and "-" may follow the dot/],
      ['.é', /only the letters A to Z \(a–z\), digits/],
      ['x'.repeat(301), /too long: at most 10/],
      ['.abcdefghijk', /too long: at most 10/],
      ['.sr m', /only the letters A to Z/],
      ['..srm', /only the letters A to Z/],
      ['../x', /names a folder/],
    ];
    for (const [ext, why] of cases) {
      await page.fill('#ext', ext);
      assert.match(await page.textContent('#ext-note'), why, JSON.stringify(ext));
      await page.click('#read');
      assert.match(await page.textContent('#summary'), why, JSON.stringify(ext));
      assert.deepEqual(await linesOf(page), []);
      assert.equal(await page.isHidden('#download'), true);
    }
    for (const [ext, name] of [['sav', 'Zelda.sav'], ['.a_b-1', 'Zelda.a_b-1'], ['abcdefghij', 'Zelda.abcdefghij']]) {
      await page.fill('#ext', ext);
      assert.equal(await page.isHidden('#ext-note'), true, ext);
      await press(page, '#read');
      assert.deepEqual(await linesOf(page), [`Zelda.srm: read into ${name}`]);
    }
    await page.fill('#ext', '.sav');
    await press(page, '#read');
    await page.reload();
    await page.waitForSelector('html[data-ready=true]', { state: 'attached' });
    assert.equal(await page.inputValue('#ext'), '.sav');
    await page.close();

    // Where storage is refused, the page carries on with .srm.
    const refused = await browser.newPage();
    await refused.addInitScript(() => Object.defineProperty(window, 'localStorage', {
      get() { throw new DOMException('refused', 'SecurityError'); } }));
    const errors = [];
    refused.on('pageerror', (e) => errors.push(e.message));
    await refused.goto(pathToFileURL(pagePath).href);
    await refused.waitForSelector('html[data-ready=true]', { state: 'attached' });
    assert.equal(await refused.inputValue('#ext'), '.srm');
    await refused.setInputFiles('#files', [at('packed', 'Zelda.srm')]);
    await refused.fill('#ext', '.sav');
    await press(refused, '#read');
    assert.deepEqual(await linesOf(refused), ['Zelda.srm: read into Zelda.sav']);
    assert.deepEqual(errors, []);
    await refused.close();
  });

  test('files can be added, cleared, listed in full and pasted', async () => {
    const { page } = await openPage();
    await page.setInputFiles('#files', [at('plain', 'Zelda.srm'), at('plain', 'tiny.srm')]);
    await page.setInputFiles('#more', [at('plain', 'Metroid.sav'), at('plain', 'big.srm'), at('plain', 'tiny.srm')]);
    assert.equal(await page.textContent('#chosen'), '4 files chosen: Metroid.sav, Zelda.srm, big.srm, …');
    assert.equal(await page.isVisible('#chosen-all'), true);
    await page.click('#chosen-all summary');
    assert.deepEqual(await page.$$eval('#chosen-list li', (l) => l.filter((x) => x.offsetParent !== null).map((x) => x.textContent)),
      ['Metroid.sav', 'Zelda.srm', 'big.srm', 'tiny.srm']);
    await page.click('#clear');
    assert.equal(await page.textContent('#chosen'), 'No files chosen yet.');
    assert.equal(await page.isDisabled('#write'), true);

    const bytes = [...readFileSync(at('plain', 'Metroid.sav'))];
    await page.evaluate((data) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(data)], 'Metroid.sav'));
      document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, bytes);
    assert.equal(await page.textContent('#chosen'), '1 file chosen: Metroid.sav');
    await press(page, '#write');
    assert.ok((await download(page)).bytes.equals(nativeWrite('native-pasted', ['Metroid.sav'])('Metroid.sav')));
    // Text pasted into the field stays text there.
    await page.fill('#ext', '');
    await page.focus('#ext');
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text/plain', '.sav');
      document.querySelector('#ext').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    assert.equal(await page.textContent('#chosen'), '1 file chosen: Metroid.sav');

    // Another file added under a chosen name takes its place, as does a file changed on disk
    // since it was chosen, added again: the newest is converted.
    mkdirSync(at('added'));
    writeFileSync(at('added', 'Zelda.srm'), saveLike(5000, 26));
    await page.setInputFiles('#files', [at('plain', 'Zelda.srm'), at('plain', 'tiny.srm')]);
    await page.setInputFiles('#more', [at('added', 'Zelda.srm')]);
    assert.equal(await page.textContent('#choice-note'), '1 file takes the place of the one chosen before under its name: Zelda.srm');
    assert.deepEqual(await chosenPaths(page), ['Zelda.srm', 'tiny.srm']);
    writeFileSync(at('added', 'Zelda.srm'), saveLike(6000, 27));
    utimesSync(at('added', 'Zelda.srm'), new Date(), new Date(Date.now() + 5000));
    await page.setInputFiles('#more', [at('added', 'Zelda.srm')]);
    await press(page, '#write');
    assert.deepEqual(await linesOf(page), ['Zelda.srm: written, compressed', 'tiny.srm: written, compressed']);
    mkdirSync(at('added-native'));
    cpSync(at('added', 'Zelda.srm'), at('added-native', 'Zelda.srm'));
    cliRun(['write', 'Zelda.srm'], at('added-native'));
    const zip = unzipSync(new Uint8Array((await download(page)).bytes));
    assert.ok(Buffer.from(zip['Zelda.srm']).equals(readFileSync(at('added-native', 'Zelda.srm'))));
    await page.close();
  });

  test('a long name without spaces wraps, on a phone and on a desktop', async () => {
    mkdirSync(at('wide'));
    const long = `Super_Mario_World_${'x'.repeat(228)}.srm`;
    writeFileSync(at('wide', long), saveLike(900, 60));
    writeFileSync(at('wide', 'b.srm'), saveLike(900, 61));
    for (const width of [390, 900]) {
      const context = await browser.newContext({ viewport: { width, height: 800 } });
      const page = await context.newPage();
      await page.goto(pathToFileURL(pagePath).href);
      await page.waitForSelector('html[data-ready=true]', { state: 'attached' });
      await page.setInputFiles('#files', filesIn(at('wide')));
      await press(page, '#write');
      assert.deepEqual(await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]), [width, width]);
      await context.close();
    }
  });

  test('a phone is not told to drop or to choose a folder', async () => {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const page = await context.newPage();
    await page.goto(pathToFileURL(pagePath).href);
    await page.waitForSelector('html[data-ready=true]', { state: 'attached' });
    assert.equal(await page.isHidden('#pick-folder'), true);
    assert.equal((await page.innerText('#pick')).includes('Drop'), false);
    assert.equal(await page.isVisible('#pick-files'), true);
    await context.close();
    const { page: desktop } = await openPage();
    assert.equal(await desktop.isVisible('#pick-folder'), true);
    assert.match(await desktop.innerText('#pick'), /Drop files or a folder/);
    await desktop.close();
  });

  test('axe-core finds nothing to mend, light and dark, empty and after a run with failures', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const { page } = await openPage();
      await page.emulateMedia({ colorScheme });
      // Evaluated rather than added as a script: the page's policy would rightly refuse it.
      await page.evaluate(axeSource);
      const violations = async () => (await page.evaluate(() => globalThis.axe.run(document)))
        .violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      assert.deepEqual(await violations(), [], `${colorScheme}, empty`);
      await page.setInputFiles('#files', [at('packed', 'Zelda.srm'), at('packed', 'broken.srm'),
        at('packed', 'not a container.txt'), at('plain', 'tiny.srm')]);
      await press(page, '#write');
      await page.fill('#ext', '.s:r');
      assert.deepEqual(await violations(), [], `${colorScheme}, after a write`);
      await page.fill('#ext', '.srm');
      await press(page, '#read');
      await page.check('#failures-only');
      assert.deepEqual(await violations(), [], `${colorScheme}, after a read with failures`);
      await page.close();
    }
  });
});
