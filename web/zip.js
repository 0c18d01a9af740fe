// A zip of the results as a Blob of parts: each entry's header, its bytes
// or Blob as the layer gave them, and the central directory. Nothing is
// copied into one buffer first, and no byte of the data is read: the entries are
// stored (containers are compressed already, saves are small), each with
// the CRC-32 the layer gave. Made on Unix with mode 0644, so that unzip
// takes the names as UTF-8 and gives the files their usual permissions.

const utf8 = new TextEncoder();

// MS-DOS time and date, as every zip tool reads them.
function dosTime(date) {
  const time = (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1);
  const day = (Math.max(date.getFullYear(), 1980) - 1980) << 9 | ((date.getMonth() + 1) << 5) | date.getDate();
  return { time, day };
}

const stored = 0;
const utf8Names = 0x0800;
const needed = 10;                   // 1.0: stored entries
const madeBy = (3 << 8) | 20;        // Unix, 2.0
const mode = (0o100644 << 16) >>> 0; // a regular file, rw-r--r--

// A zip made as the results come: the entries given since the last seal()
// become one Blob then, so that no one step copies all of them. null from
// finish() when the entries need what only Zip64 has: 4 GiB or 65,535 entries.
// Two entries of one name: the second gets " (2)" before its extension.
export class ZipWriter {
  constructor(date) {
    Object.assign(this, dosTime(date));
    this.sealed = [];
    this.batch = [];
    this.central = [];
    this.offset = 0;
    this.taken = new Set();
    this.tooLarge = false;
  }

  add(name, data, crc) {
    if (this.tooLarge) return;
    name = unique(name, this.taken);
    this.taken.add(name);
    const { time, day } = this;
    const path = utf8.encode(name);
    const size = data.size ?? data.byteLength;
    const local = new DataView(new ArrayBuffer(30 + path.length));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, needed, true);
    local.setUint16(6, utf8Names, true);
    local.setUint16(8, stored, true);
    local.setUint16(10, time, true);
    local.setUint16(12, day, true);
    local.setUint32(14, crc >>> 0, true);
    local.setUint32(18, size, true);
    local.setUint32(22, size, true);
    local.setUint16(26, path.length, true);
    local.setUint16(28, 0, true);
    new Uint8Array(local.buffer).set(path, 30);

    const entry = new DataView(new ArrayBuffer(46 + path.length));
    entry.setUint32(0, 0x02014b50, true);
    entry.setUint16(4, madeBy, true);
    entry.setUint16(6, needed, true);
    entry.setUint16(8, utf8Names, true);
    entry.setUint16(10, stored, true);
    entry.setUint16(12, time, true);
    entry.setUint16(14, day, true);
    entry.setUint32(16, crc >>> 0, true);
    entry.setUint32(20, size, true);
    entry.setUint32(24, size, true);
    entry.setUint16(28, path.length, true);
    // extra, comment, disk, internal attributes: none
    entry.setUint32(38, mode, true);
    entry.setUint32(42, this.offset, true);
    new Uint8Array(entry.buffer).set(path, 46);

    this.batch.push(local, data);
    this.central.push(entry);
    this.offset += local.byteLength + size;
    if (this.offset > 0xffffffff || this.central.length > 0xffff) {
      // Nothing of it will be offered: what it holds is let go at once.
      this.tooLarge = true;
      this.sealed = this.batch = this.central = [];
    }
  }

  seal() {
    if (this.batch.length === 0) return;
    this.sealed.push(new Blob(this.batch));
    this.batch = [];
  }

  finish() {
    this.seal();
    if (this.tooLarge) return null;
    const centralSize = this.central.reduce((sum, e) => sum + e.byteLength, 0);
    if (this.offset + centralSize > 0xffffffff) return null;
    const end = new DataView(new ArrayBuffer(22));
    end.setUint32(0, 0x06054b50, true);
    end.setUint16(8, this.central.length, true);
    end.setUint16(10, this.central.length, true);
    end.setUint32(12, centralSize, true);
    end.setUint32(16, this.offset, true);
    return new Blob([...this.sealed, ...this.central, end], { type: 'application/zip' });
  }
}

function unique(name, taken) {
  if (!taken.has(name)) return name;
  const dot = name.lastIndexOf('.');
  const cut = dot > name.lastIndexOf('/') + 1 ? dot : name.length;
  for (let k = 2; ; k++) {
    const other = `${name.slice(0, cut)} (${k})${name.slice(cut)}`;
    if (!taken.has(other)) return other;
  }
}
