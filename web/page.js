// The page: it gathers the files a person chooses, hands them to its Worker,
// which runs them through the conversion layer, lists each outcome in the
// layer's own sentence and offers the results, each alone and as one zip
// of them all, made as they come.
// No rule about saves or containers lives here.
import { ZipWriter } from './zip.js';

const $ = (id) => document.getElementById(id);

let worker = null;  // null until the layer has started in it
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
  const source = $('worker-source').textContent;
  const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
  const w = new Worker(url);
  w.onmessage = (e) => {
    if (e.data.type === 'ready') {
      URL.revokeObjectURL(url);
      worker = w;
      // A run the last Worker stopped in is summed up by this one.
      if (toSum) w.postMessage({ type: 'summary', ...toSum.counts });
      enable();
      // For the tests and the benchmark: from here on a conversion can start.
      document.documentElement.dataset.readyAfterMs = String(Math.round(performance.now()));
      document.documentElement.dataset.ready = 'true';
    } else if (e.data.type === 'peeked') {
      if (e.data.id === peekId && !busy) meant(e.data);
    } else if (e.data.type === 'summary') {
      summed(e.data.text);
    } else if (e.data.type === 'broken') {
      $('summary').textContent = `This browser cannot start the converter: ${e.data.message}`;
      if (toSum) summed($('summary').textContent);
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

// ---- choosing -----------------------------------------------------------------

const byPath = (a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);
// One formatter for every line: toLocaleString makes one of its own at each call.
const numbers = new Intl.NumberFormat('en');
const plural = (n, one, many) => `${numbers.format(n)} ${n === 1 ? one : many}`;

function enable() {
  const can = worker !== null && !busy && chosen.length > 0;
  for (const id of ['write', 'read', 'headers']) $(id).disabled = !can;
  for (const id of ['pick-files', 'add-files', 'pick-folder']) $(id).disabled = busy;
  $('clear').disabled = busy || chosen.length === 0;
}

function say(text) {
  $('choice-note').textContent = text;
  $('choice-note').hidden = text === '';
}

let peekId = 0;
function choose(files, { keep = false } = {}) {
  if (busy) return;
  if (keep) {
    // Added again, a file is not chosen twice.
    const have = new Set(chosen.map((f) => f.path));
    files = chosen.concat(files.filter((f) => !have.has(f.path)));
  }
  chosen = files.sort(byPath);
  say('');
  clearResults();
  const n = chosen.length;
  const some = chosen.slice(0, 3).map((f) => f.path).join(', ');
  $('chosen').textContent = n === 0 ? 'No files chosen yet.'
    : `${plural(n, 'file', 'files')} chosen: ${some}${n > 3 ? ', …' : ''}`;
  const list = $('chosen-list');
  list.replaceChildren(...chosen.map((f) => Object.assign(document.createElement('li'), { textContent: f.path })));
  $('chosen-all').hidden = n <= 3;
  $('chosen-all-title').textContent = `All ${plural(n, 'file', 'files')} chosen`;
  meant(null);
  enable();
  if (n > 0 && worker) worker.postMessage({ type: 'peek', id: ++peekId, files: chosen.map((f) => f.file) });
}

// Which button the first bytes of the files point to, as the layer tells
// it from the Worker's look at them. That button comes first.
function meant(peeked) {
  putFirst(peeked?.read ? $('read-group') : $('write'));
  $('meant').textContent = peeked?.sentence ?? '';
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
async function fromHandle(handle, prefix, into) {
  const path = prefix + handle.name;
  if (handle.kind === 'file') {
    into.push({ path, file: await handle.getFile() });
  } else {
    for await (const child of handle.values()) await fromHandle(child, `${path}/`, into);
  }
}

// The same through the older entries.
async function fromEntry(entry, into) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    into.push({ path: entry.fullPath.replace(/^\//, ''), file });
  } else if (entry.isDirectory) {
    const reader = entry.createReader();
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (batch.length === 0) break;
      for (const e of batch) await fromEntry(e, into);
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
  let why = null;
  for (const t of taken) {
    const found = [];
    let ok = false;
    try {
      const handle = t.handle ? await t.handle : null;
      if (handle) {
        await fromHandle(handle, '', found);
        ok = true;
      }
    } catch (e) {
      why = e;
      found.length = 0;
    }
    if (!ok && t.entry) {
      try {
        await fromEntry(t.entry, found);
        ok = true;
      } catch (e) {
        why = e;
        found.length = 0;
      }
    }
    // A File is all there is: a folder taken this way cannot be read, and is left out.
    if (!ok && t.file && !t.entry?.isDirectory) {
      found.push({ path: t.file.name, file: t.file });
      ok = true;
    }
    files.push(...found);
  }
  return { files, why };
}

async function dropped(dataTransfer) {
  if (busy) return;
  const taken = takeDrop(dataTransfer);
  if (taken.length === 0) {
    say('That drop held no files; the choice is as it was.');
    return;
  }
  const { files, why } = await gather(taken);
  if (files.length === 0) {
    say(why ? `That drop could not be read (${why.message || why}); the choice is as it was.`
      : 'That drop held no files; the choice is as it was.');
    return;
  }
  choose(files);
}

// ---- converting ---------------------------------------------------------------

const marks = {
  write: '✓ written', read: '✓ read', headers: '✓ container',
  left: '– left as it is', notContainer: '✗ not a container', failed: '✗ failed', note: 'ℹ note',
};

function markOf(op, r) {
  if (r.failed) return r.kind === 'notAContainer' || r.kind === 'tooShort' ? marks.notContainer : marks.failed;
  if (r.ok) return marks[op];
  return marks.left;
}

function baseName(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

function sizeText(bytes) {
  if (bytes < 1000 * 1000) return plural(bytes, 'byte', 'bytes');
  return `${(bytes / (1000 * 1000)).toLocaleString('en', { maximumFractionDigits: 1 })} MB`;
}

// "Download Zelda.srm (Retron 5 file, 702 bytes)"
function offerText(name, kind, bytes) {
  return `Download ${name} (${kind}, ${sizeText(bytes)})`;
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
    b.textContent = offerText(baseName(output.name), output.kind, sizeOf(output.data));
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
  $('summary').textContent = 'Nothing converted yet.';
}

const titles = { write: 'Write as Retron 5 file', read: 'Read from Retron5 file', headers: 'Show headers' };
const outputKind = { write: 'Retron 5 file', read: 'save' };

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
    $('progress').value = at;
    $('progress').textContent = `${at} of ${n}`;
    $('progress-text').textContent = (current ? `${at} of ${n} files done; converting ${current}…` : `${at} of ${n} files done`) +
      ($('cancel').disabled ? ' Cancelling after this file.' : '');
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
          output = { name: r.name, data: r.data, crc: r.crc, kind: outputKind[op] };
          outputs.push(output);
          zip.add(r.name, r.data, r.crc);
        }
        lines.append(lineFor(r.sentence, r.failed ? 'failed' : r.data || r.ok ? 'ok' : 'left', markOf(op, r), output));
        for (const note of r.notes || []) lines.append(lineFor(note, 'note', marks.note));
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

// The run that waits for the layer's line summing it up: from its own
// Worker, or from the next one when that one stopped.
let toSum = null;

function summed(text) {
  const then = toSum.then;
  toSum = null;
  then(text);
}

function finish(op, title, entries, outputs, zip, converted, failed, m) {
  const counts = {
    op, title, files: entries.length, converted, failed, begun: m.begun, cancelled: !!m.cancelled, stopped: m.stopped || '',
  };
  toSum = {
    counts,
    then: (text) => {
      $('summary').textContent = text;
      $('failures').hidden = failed === 0 || failed === m.begun;
      $('progress-box').hidden = true;
      offer(outputs, op, zip);
      busy = false;
      enable();
      ($('download').hidden ? $('summary') : $('download')).focus();
    },
  };
  worker?.postMessage({ type: 'summary', ...counts });
}

// ---- the extension ----------------------------------------------------------------

const extKey = 'quorvane.ext';

// What the field may hold: a few letters, digits, "_" or "-", after an optional dot.
function extProblem(ext) {
  if (ext === '' || ext === '.') return 'Give an extension such as .srm: it cannot be empty.';
  const body = ext.startsWith('.') ? ext.slice(1) : ext;
  if (body.length > 10) return `The extension "${ext}" is too long: at most 10 letters or digits.`;
  if (/[/\\]/.test(body)) return `The extension "${ext}" names a folder; give an extension such as .srm.`;
  if (!/^[A-Za-z0-9_-]+$/.test(body)) {
    return `The extension "${ext}" is refused: only letters, digits, "_" and "-" may follow the dot.`;
  }
  return '';
}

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
  const problem = extProblem($('ext').value.trim());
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
  let kind;
  if (outputs.length === 1) {
    blob = blobOf(outputs[0].data);
    name = baseName(outputs[0].name);
    kind = outputKind[op];
  } else {
    blob = zip.finish();
    if (!blob) {
      $('download-warning').textContent = 'Together these are too large for one zip (4 GB, or 65,535 files): download them one by one from the lines below.';
      $('download-warning').hidden = false;
      return;
    }
    name = op === 'write' ? 'retron5-files.zip' : 'saves.zip';
    kind = `zip of ${plural(outputs.length, outputKind[op], `${outputKind[op]}s`)}`;
  }
  a.href = urlOf(blob);
  a.download = name;
  a.textContent = offerText(name, kind, blob.size);
  a.hidden = false;
  if (blob.size > largestDownload) {
    $('download-warning').textContent = `⚠ At ${sizeText(blob.size)} this download is larger than a browser can be relied on to save (about ${sizeText(largestDownload)}): it may be cancelled.` +
      (outputs.length > 1 ? ' The files can be downloaded one by one from the lines below.' : '');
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
  $('progress-text').textContent += ' Cancelling after this file.';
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

startWorker();
