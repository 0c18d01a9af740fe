// The page: it gathers the files a person chooses, hands them to its Worker,
// which runs them through the conversion layer, lists each outcome in the
// layer's own sentence and offers the results, each alone and as one zip
// of them all, made as they come.
// No rule about saves or containers lives here.
import { ZipWriter } from './zip.js';

const $ = (id) => document.getElementById(id);

let worker = null;  // null until the layer has started in it
let words = null;   // the layer on the page's own thread, for its sentences
let chosen = [];    // {path, file}, in the order of their paths
let busy = false;
let urls = [];      // the object URLs on offer, revoked with them

// Above this a browser may cancel a download of a Blob, while the page said
// "converted" of a file the person never gets: Debian's Chromium was seen to
// at about 400 MB. How much a browser will keep cannot be asked of it.
const largestDownload = 400 * 1000 * 1000;

// ---- the Worker ------------------------------------------------------------------

let onWorker = () => {};
function startWorker() {
  const source = `${$('module-source').textContent}\n${$('worker-source').textContent}`;
  const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
  const w = new Worker(url);
  w.onmessage = (e) => {
    if (e.data.type === 'ready') {
      URL.revokeObjectURL(url);
      worker = w;
      started();
    } else if (e.data.type === 'peeked') {
      if (e.data.id === peekId && !busy) meant(e.data);
    } else if (e.data.type === 'broken') {
      cannotStart(e.data.message);
    } else {
      onWorker(e.data);
    }
  };
  // A fault in the Worker ends the run it was in with what was done so far,
  // and a new Worker takes its place: the page is never left waiting.
  w.onerror = (e) => {
    e.preventDefault();
    w.terminate();
    if (worker === w) worker = null;
    onWorker({ type: 'stopped', message: e.message || 'an error' });
    startWorker();
  };
}

// The same module on this thread: the sentences the page shows between runs
// are the layer's too, and are wanted at once, while the Worker may be in
// the middle of a save. It runs from the page's own text, as inline script.
function startWords() {
  const script = document.createElement('script');
  script.textContent = $('module-source').textContent;
  document.head.append(script);
  script.remove();
  globalThis.createQuorvane().then((module) => {
    words = module;
    showChoice();
    checkExt();
    started();
  }, (e) => cannotStart(String(e && e.message ? e.message : e)));
}

function started() {
  enable();
  if (!worker || !words) return;
  // For the tests and the benchmark: from here on a conversion can start.
  document.documentElement.dataset.readyAfterMs = String(Math.round(performance.now()));
  document.documentElement.dataset.ready = 'true';
}

// With no layer there are no sentences but this one.
function cannotStart(message) {
  $('summary').textContent = `This browser cannot start the converter: ${message}`;
}

// ---- choosing -----------------------------------------------------------------

// In code point order, which is the command line's byte order of UTF-8 names:
// a surrogate unit comes after every other unit, not before U+E000.
const unitRank = (c) => (c < 0xd800 ? c : c < 0xe000 ? c + 0x2000 : c - 0x800);
function byPath(a, b) {
  const x = a.path;
  const y = b.path;
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; i++) {
    const c = x.charCodeAt(i);
    const d = y.charCodeAt(i);
    if (c !== d) return unitRank(c) - unitRank(d);
  }
  return x.length - y.length;
}

function enable() {
  const can = worker !== null && words !== null && !busy && chosen.length > 0;
  for (const id of ['write', 'read', 'headers']) $(id).disabled = !can;
  // Choosing needs the layer's words for what was chosen.
  for (const id of ['pick-files', 'add-files', 'pick-folder']) $(id).disabled = busy || words === null;
  $('clear').disabled = busy || chosen.length === 0;
}

function say(text) {
  $('choice-note').textContent = text;
  $('choice-note').hidden = text === '';
}

let peekId = 0;
function choose(files, { keep = false } = {}) {
  if (!words) return;
  if (busy) {
    say(words.busyNote());
    return;
  }
  let replaced = [];
  if (keep) {
    // A file added under a path already chosen takes the earlier one's place:
    // it may be another file of that name, or the same one changed since.
    const added = new Map(files.map((f) => [f.path, f]));
    replaced = chosen.filter((f) => added.has(f.path)).map((f) => f.path);
    const have = new Set(replaced);
    files = chosen.map((f) => added.get(f.path) ?? f).concat([...added.values()].filter((f) => !have.has(f.path)));
  }
  chosen = files.sort(byPath);
  say(replaced.length > 0 ? words.replacedNote(replaced.length, replaced.slice(0, 3)) : '');
  clearResults();
  showChoice();
  meant(null);
  enable();
  if (chosen.length > 0 && worker) worker.postMessage({ type: 'peek', id: ++peekId, files: chosen.map((f) => f.file) });
}

function showChoice() {
  const n = chosen.length;
  $('chosen').textContent = words.chosenLine(n, chosen.slice(0, 3).map((f) => f.path));
  const list = $('chosen-list');
  list.replaceChildren(...chosen.map((f) => Object.assign(document.createElement('li'), { textContent: f.path })));
  $('chosen-all').hidden = n <= 3;
  $('chosen-all-title').textContent = words.allChosenHeading(n);
}

// Which button the first bytes of the files point to, as the layer tells
// it from the Worker's look at them. That button comes first.
function meant(peeked) {
  putFirst(peeked?.read ? $('read-group') : $('write'));
  $('meant').textContent = peeked?.sentence ?? '';
  // For the tests: whether the answer for this choice has come, advice or none.
  $('meant').dataset.answered = String(!!peeked);
  $('meant').hidden = $('meant').textContent === '';
}

// Moving a node takes the focus from it; the answer comes while a person may
// be typing the extension, so the focus and the caret stay where they were.
function putFirst(node) {
  const actions = $('actions');
  if (actions.firstElementChild === node) return;
  const active = document.activeElement;
  const caret = active instanceof HTMLInputElement
    ? [active.selectionStart, active.selectionEnd, active.selectionDirection] : null;
  actions.prepend(node);
  if (active && active !== document.activeElement && active.isConnected) {
    active.focus({ preventScroll: true });
    if (caret && caret[0] !== null) active.setSelectionRange(...caret);
  }
}

function fromInput(input) {
  return Array.from(input.files, (file) => ({ path: file.webkitRelativePath || file.name, file }));
}

// A folder through the File System Access API: its files keep their paths inside it.
// A file or folder inside it that cannot be read goes into `unread`, and the rest are taken.
async function fromHandle(handle, prefix, into, unread) {
  const path = prefix + handle.name;
  if (handle.kind === 'file') {
    into.push({ path, file: await handle.getFile() });
  } else {
    for await (const child of handle.values()) {
      try {
        await fromHandle(child, `${path}/`, into, unread);
      } catch {
        unread.push(`${path}/${child.name}`);
      }
    }
  }
}

// The same through the older entries.
async function fromEntry(entry, into, unread) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    into.push({ path: entry.fullPath.replace(/^\//, ''), file });
  } else if (entry.isDirectory) {
    const reader = entry.createReader();
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (batch.length === 0) break;
      for (const e of batch) {
        try {
          await fromEntry(e, into, unread);
        } catch {
          unread.push(e.fullPath.replace(/^\//, ''));
        }
      }
    }
  }
}

// Each item is taken three ways at once, before anything is awaited: once
// the drop's handler has waited, the browser empties its list. Handles work
// from file:// where entries do not, and a plain File works where neither is.
function takeDrop(dataTransfer) {
  const items = Array.from(dataTransfer.items || []).filter((item) => item.kind === 'file');
  if (items.length === 0) return Array.from(dataTransfer.files || [], (file) => ({ file }));
  return items.map((item) => {
    const taken = {};
    try { taken.handle = item.getAsFileSystemHandle?.(); } catch { /* not offered */ }
    try { taken.entry = item.webkitGetAsEntry?.(); } catch { /* not offered */ }
    try { taken.file = item.getAsFile(); } catch { /* not offered */ }
    taken.handle?.catch?.(() => {});
    return taken;
  });
}

async function gather(taken) {
  const files = [];
  const unread = [];
  let why = null;
  for (const t of taken) {
    const found = [];
    const missed = [];
    let ok = false;
    try {
      const handle = t.handle ? await t.handle : null;
      if (handle) {
        await fromHandle(handle, '', found, missed);
        ok = true;
      }
    } catch (e) {
      why = e;
      found.length = 0;
      missed.length = 0;
    }
    if (!ok && t.entry) {
      try {
        await fromEntry(t.entry, found, missed);
        ok = true;
      } catch (e) {
        why = e;
        found.length = 0;
        missed.length = 0;
      }
    }
    unread.push(...missed);
    // A File is all there is: a folder taken this way cannot be read, and is left out.
    if (!ok && t.file && !t.entry?.isDirectory) {
      found.push({ path: t.file.name, file: t.file });
      ok = true;
    }
    files.push(...found);
  }
  return { files, why, unread };
}

async function dropped(dataTransfer) {
  if (!words) return;
  if (busy) {
    say(words.busyNote());
    return;
  }
  const taken = takeDrop(dataTransfer);
  if (taken.length === 0) {
    say(words.dropNote(''));
    return;
  }
  const { files, why, unread } = await gather(taken);
  if (files.length === 0) {
    say(words.dropNote(why ? String(why.message || why) : ''));
    return;
  }
  choose(files);
  if (unread.length > 0 && !busy) {
    const first = unread.map((path) => ({ path })).sort(byPath).slice(0, 3).map((f) => f.path);
    say(words.dropUnreadNote(unread.length, first));
  }
}

// ---- converting ---------------------------------------------------------------

function baseName(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

function urlOf(blob) {
  const url = URL.createObjectURL(blob);
  urls.push(url);
  return url;
}

function lineFor(text, kind, mark, output) {
  const li = document.createElement('li');
  li.className = kind;
  const m = document.createElement('span');
  m.className = 'mark';
  m.textContent = mark;
  const s = document.createElement('span');
  s.className = 'sentence';
  s.textContent = text;
  li.append(m, ' ', s);
  if (output) {
    // Its URL is made when it is asked for: thousands made at once would hold up the page.
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'line-download';
    b.textContent = words.downloadLabel(baseName(output.name), output.op, 1, sizeOf(output.data));
    onOffer.set(b, output);
    li.append(' ', b);
  }
  return li;
}

const onOffer = new WeakMap();
function saveOne(output) {
  const a = document.createElement('a');
  a.href = urlOf(blobOf(output.data));
  a.download = baseName(output.name);
  a.click();
}

function clearResults() {
  for (const url of urls) URL.revokeObjectURL(url);
  urls = [];
  $('download').hidden = true;
  $('download-warning').hidden = true;
  $('lines').replaceChildren();
  $('failures').hidden = true;
  $('failures-only').checked = false;
  $('lines').classList.remove('failures-only');
  $('summary').textContent = words.nothingConvertedYet();
}

const titles = { write: 'Write as Retron 5 file', read: 'Read from Retron5 file', headers: 'Show headers' };

let shownProgress = { at: 0, n: 0, current: '' };
function showProgress() {
  const { at, n, current } = shownProgress;
  $('progress').value = at;
  $('progress').textContent = words.progressValue(at, n);
  $('progress-text').textContent = words.progressLine(at, n, current, $('cancel').disabled);
}

// Runs one conversion of every chosen file in the Worker and lists what
// happened as it comes; the results that carry bytes become the downloads.
function run(op, options = {}) {
  busy = true;
  enable();
  clearResults();
  const title = titles[op];
  const entries = chosen;
  const n = entries.length;
  const outputs = [];
  // Made as the results come, a message's worth at a time.
  const zip = new ZipWriter(new Date());
  let failed = 0;
  let converted = 0;
  $('progress').max = n;
  $('progress').value = 0;
  $('progress-box').hidden = false;
  $('cancel').disabled = false;
  const progress = (at, current) => {
    shownProgress = { at, n, current: current ?? '' };
    showProgress();
  };
  progress(0, entries[0].path);
  let received = 0;
  onWorker = (m) => {
    if (m.type === 'results') {
      const lines = document.createDocumentFragment();
      for (const r of m.results) {
        received++;
        if (r.failed) failed++;
        let output = null;
        if (r.data) {
          converted++;
          output = { name: r.name, data: r.data, crc: r.crc, op };
          outputs.push(output);
          zip.add(r.name, r.data, r.crc);
        }
        lines.append(lineFor(r.sentence, r.failed ? 'failed' : r.data || r.ok ? 'ok' : 'left', r.mark, output));
        for (const note of r.notes || []) lines.append(lineFor(note, 'note', words.noteMark()));
      }
      $('lines').append(lines);
      zip.seal();
      progress(m.at, m.current);
    } else if (m.type === 'done') {
      onWorker = () => {};
      finish(op, title, entries, outputs, zip, converted, failed, m);
    } else if (m.type === 'stopped') {
      onWorker = () => {};
      finish(op, title, entries, outputs, zip, converted, failed, { begun: received, stopped: m.message });
    }
  };
  worker.postMessage({ type: 'run', op, entries, ...options });
}

function finish(op, title, entries, outputs, zip, converted, failed, m) {
  $('summary').textContent = words.summary(title, op === 'headers', entries.length, converted, failed, m.begun,
    !!m.cancelled, m.stopped || '');
  $('failures').hidden = failed === 0 || failed === m.begun;
  $('progress-box').hidden = true;
  // A note that the choice waits for the run is out of date once it ends.
  if ($('choice-note').textContent === words.busyNote()) say('');
  offer(outputs, op, zip);
  busy = false;
  enable();
  ($('download').hidden ? $('summary') : $('download')).focus();
}

// ---- the extension ----------------------------------------------------------------

const extKey = 'quorvane.ext';

function remembered() {
  try {
    return globalThis.localStorage?.getItem(extKey) ?? null;
  } catch {
    return null;  // storage refused (a private window, a policy): the page carries on
  }
}

function remember(ext) {
  try {
    globalThis.localStorage?.setItem(extKey, ext);
  } catch {
    // as above
  }
}

function checkExt() {
  if (!words) return '';  // checked again once the layer is there
  const problem = words.extensionProblem($('ext').value.trim());
  $('ext-note').textContent = problem;
  $('ext-note').hidden = problem === '';
  $('ext').setAttribute('aria-invalid', problem ? 'true' : 'false');
  return problem;
}

// ---- starting a run -------------------------------------------------------------

function writeAll() {
  run('write', { system: $('system').value });
}

function readAll() {
  const ext = $('ext').value.trim();
  const problem = checkExt();
  if (problem) {
    clearResults();  // what an earlier run left must not pass for this one's
    $('summary').textContent = problem;
    $('ext').focus();
    return;
  }
  remember(ext);
  run('read', { system: $('system').value, ext });
}

function showHeaders() {
  run('headers');
}

// ---- the downloads ---------------------------------------------------------------

const sizeOf = (data) => data.size ?? data.byteLength;
const blobOf = (data) => (data instanceof Blob ? data : new Blob([data]));

function offer(outputs, op, zip) {
  if (outputs.length === 0) return;
  const a = $('download');
  let blob;
  let name;
  if (outputs.length === 1) {
    blob = blobOf(outputs[0].data);
    name = baseName(outputs[0].name);
  } else {
    blob = zip.finish();
    if (!blob) {
      $('download-warning').textContent = words.zipTooLarge();
      $('download-warning').hidden = false;
      return;
    }
    name = op === 'write' ? 'retron5-files.zip' : 'saves.zip';
  }
  a.href = urlOf(blob);
  a.download = name;
  a.textContent = words.downloadLabel(name, op, outputs.length, blob.size);
  a.hidden = false;
  if (blob.size > largestDownload) {
    $('download-warning').textContent = words.downloadTooLarge(blob.size, largestDownload, outputs.length > 1);
    $('download-warning').hidden = false;
  }
}

// ---- wiring ---------------------------------------------------------------------

// A phone has no folders to choose and nothing to drop.
const phone = globalThis.matchMedia?.('(hover: none) and (pointer: coarse)').matches;
document.body.classList.toggle('phone', !!phone);

$('pick-files').addEventListener('click', () => $('files').click());
$('add-files').addEventListener('click', () => $('more').click());
$('pick-folder').addEventListener('click', () => $('folder').click());
$('clear').addEventListener('click', () => choose([]));
for (const id of ['files', 'folder', 'more']) {
  $(id).addEventListener('change', (e) => {
    choose(fromInput(e.target), { keep: id === 'more' });
    e.target.value = '';
  });
}
$('write').addEventListener('click', writeAll);
$('read').addEventListener('click', readAll);
$('headers').addEventListener('click', showHeaders);
$('cancel').addEventListener('click', () => {
  worker?.postMessage({ type: 'cancel' });
  $('cancel').disabled = true;
  showProgress();
});
$('lines').addEventListener('click', (e) => {
  const output = onOffer.get(e.target);
  if (output) saveOne(output);
});
$('failures-only').addEventListener('change', (e) => $('lines').classList.toggle('failures-only', e.target.checked));
$('ext').value = remembered() ?? '.srm';
$('ext').addEventListener('input', checkExt);
$('ext').addEventListener('change', () => {
  if (!checkExt()) remember($('ext').value.trim());
});

// Files pasted into the page are added to the choice; text pasted into the field stays text.
document.addEventListener('paste', (e) => {
  const files = Array.from(e.clipboardData?.files || []);
  if (files.length === 0) return;
  e.preventDefault();
  choose(files.map((file) => ({ path: file.name, file })), { keep: true });
});

let dragDepth = 0;
document.addEventListener('dragenter', (e) => {
  e.preventDefault();
  if (!busy && ++dragDepth === 1) document.body.classList.add('dropping');
});
document.addEventListener('dragleave', () => {
  if (--dragDepth <= 0) {
    dragDepth = 0;
    document.body.classList.remove('dropping');
  }
});
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => {
  e.preventDefault();
  dragDepth = 0;
  document.body.classList.remove('dropping');
  dropped(e.dataTransfer);
});

startWords();
startWorker();
