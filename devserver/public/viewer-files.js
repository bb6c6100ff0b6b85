// The viewer's side panel: browsing the remote's folders, downloads and
// uploads of files, files pasted onto the remote clipboard, and clipboard
// text both ways.
//
//   send(msg)          a session message
//   sendBinary(bytes)  a binary session message
//   notice(text)       a line in the notices
//   active()           whether the session is connected

import {
  MAX_CLIP_BYTES, UploadPacer, clipTextProblem, decodeChunk, downloadOutcome, encodeChunk, sizeLabel, utf8Length,
} from './files.js';

export function createFilePanel({ $, send, sendBinary, notice, active }) {
  let nextId = 1;
  let clipSeq = 0;
  let path = ''; // the folder shown; '' for the roots
  const downloads = new Map(); // id -> { name, size, received, sink, early, ended, row }
  const uploads = new Map(); // id -> { pacer, wake, row, done }
  // What tests read: finished transfers by name.
  // heldBytes: download bytes held in this tab; streamed: downloads that went
  // through the download worker.
  const exposed = {
    downloads: [], uploads: [], cancelled: [], changed: [], clip: null, clipFiles: [], listing: null, heldBytes: 0, streamed: 0,
  };

  const newId = () => {
    const id = nextId;
    nextId = nextId >= 0xffffffff ? 1 : nextId + 1;
    return id;
  };

  // --- the panel ---------------------------------------------------------

  // The two panels, each on its own button: "Dateien" (#side) and
  // "Zwischenablage" (#clip-side); both may be open.
  const PANELS = { files: ['side', 'files-button'], clip: ['clip-side', 'clip-button'] };

  function open(which = 'files', focus = null) {
    const [panel, button] = PANELS[which];
    const first = $(panel).hidden;
    $(panel).hidden = false;
    $(button).setAttribute('aria-expanded', 'true');
    window.dispatchEvent(new Event('resize'));
    if (which === 'files' && first && exposed.listing === null) list('');
    focus?.focus();
  }

  function close(which = 'files') {
    const [panel, button] = PANELS[which];
    $(panel).hidden = true;
    $(button).setAttribute('aria-expanded', 'false');
    window.dispatchEvent(new Event('resize'));
  }

  $('files-button').addEventListener('click', () => ($('side').hidden ? open('files') : close('files')));
  $('clip-button').addEventListener('click', () => open('clip', $('clip-text')));
  $('side-close').addEventListener('click', () => close('files'));
  $('clip-close').addEventListener('click', () => close('clip'));
  $('files-roots').addEventListener('click', () => list(''));
  $('files-reload').addEventListener('click', () => list(path));
  $('files-up').addEventListener('click', () => list(parentOf(path)));

  // --- listings ----------------------------------------------------------

  function list(p) {
    if (!active()) return;
    send({ t: 'ls', path: p });
  }

  function parentOf(p) {
    if (!p || p === '/') return '';
    const trimmed = p.replace(/[\\/]+$/, '');
    const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
    if (cut < 0) return '';
    if (cut === 0) return '/';
    // A drive root such as "C:\" keeps its separator.
    return /^[A-Za-z]:$/.test(trimmed.slice(0, cut)) ? trimmed.slice(0, cut + 1) : trimmed.slice(0, cut);
  }

  function join(dir, name) {
    if (!dir) return name; // roots carry their whole path
    const sep = dir.includes('\\') && !dir.includes('/') ? '\\' : '/';
    return dir.endsWith(sep) ? dir + name : dir + sep + name;
  }

  function showListing(msg) {
    path = typeof msg.path === 'string' ? msg.path : '';
    const entries = Array.isArray(msg.entries) ? msg.entries : [];
    exposed.listing = { path, entries };
    $('files-path').textContent = path || 'Laufwerke und Ordner';
    $('files-up').disabled = !path;
    $('files-list').replaceChildren(...entries.filter((e) => typeof e?.name === 'string' && e.name).map((e) => {
      const item = document.createElement('li');
      const full = join(path, e.name);
      if (e.dir) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'dir name';
        button.textContent = `📁 ${e.name}`;
        button.title = full;
        button.addEventListener('click', () => list(full));
        item.append(button);
      } else {
        const name = document.createElement('span');
        name.className = 'name';
        name.textContent = e.name;
        name.title = full;
        const size = document.createElement('span');
        size.className = 'size';
        size.textContent = sizeLabel(e.size ?? 0);
        item.append(name, size, downloadButton(full, e.name));
      }
      return item;
    }));
    if (entries.length === 0) {
      const item = document.createElement('li');
      item.textContent = 'Der Ordner ist leer.';
      $('files-list').replaceChildren(item);
    }
  }

  function downloadButton(full, name) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Herunterladen';
    button.title = `${name} herunterladen`;
    button.addEventListener('click', () => download(full));
    return button;
  }

  // --- transfers ---------------------------------------------------------

  // A line in the list of transfers; while it runs, its button cancels it.
  function transferRow(label, onCancel) {
    const row = document.createElement('li');
    const name = document.createElement('span');
    name.textContent = label;
    const bar = document.createElement('progress');
    bar.max = 1;
    bar.value = 0;
    const status = document.createElement('span');
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'cancel';
    cancel.textContent = 'Abbrechen';
    cancel.title = `${label} abbrechen`;
    cancel.addEventListener('click', () => onCancel?.());
    row.append(name, bar, status, cancel);
    $('transfers').prepend(row);
    return {
      row,
      progress(done, total) {
        bar.value = total > 0 ? done / total : 1;
        status.textContent = `${sizeLabel(done)} von ${sizeLabel(total)}`;
      },
      finish(text, error = false) {
        bar.remove();
        cancel.remove();
        status.textContent = text;
        status.classList.toggle('error', error);
      },
    };
  }

  // A download stops at the agent once it waits for our next
  // acknowledgement; what still arrives for it is dropped.
  function cancelDownload(id) {
    const d = downloads.get(id);
    if (!d) return;
    downloads.delete(id);
    (d.sink ?? d.chosen)?.abort();
    send({ t: 'fcancel', id });
    d.row.finish('Abgebrochen', true);
    exposed.cancelled.push({ name: d.name, direction: 'download' });
    notice(`Download von ${d.name} abgebrochen.`);
  }

  // An upload sends nothing more; the agent deletes what it has received.
  function cancelUpload(id) {
    const up = uploads.get(id);
    if (!up) return;
    uploads.delete(id);
    up.done = true;
    wake(up);
    send({ t: 'fcancel', id });
    up.row.finish('Abgebrochen', true);
    exposed.cancelled.push({ name: up.name, direction: 'upload' });
    notice(`Upload von ${up.name} abgebrochen.`);
  }

  // --- downloads -------------------------------------------------------
  //
  // A download goes into a sink: through the service worker straight into
  // the browser's download (nothing held here), or, where there is no
  // service worker, into memory and saved at the end. A chunk is
  // acknowledged once its sink took it; chunks that come before the sink is
  // ready wait (the agent sends at most its window ahead of the
  // acknowledgements).

  let worker = null; // promise of the active download worker, or of null
  function downloadWorker() {
    const sw = globalThis.navigator?.serviceWorker;
    if (!sw) return Promise.resolve(null);
    worker ??= sw.register('/viewer/download-sw.js', { scope: '/viewer/dl/' }).then(async (reg) => {
      const w = reg.active ?? reg.installing ?? reg.waiting;
      if (w && w.state !== 'activated') {
        await new Promise((resolve) => {
          w.addEventListener('statechange', () => { if (w.state === 'activated') resolve(); });
        });
      }
      return reg.active;
    }).catch(() => null);
    return worker;
  }

  function memorySink(d) {
    const parts = [];
    return {
      streamed: false,
      write(data) {
        parts.push(data);
        exposed.heldBytes += data.length;
      },
      close() {
        const blob = new Blob(parts);
        exposed.heldBytes -= blob.size;
        const link = document.createElement('a');
        link.href = URL.createObjectURL(blob);
        link.download = d.name;
        link.className = 'saved';
        link.textContent = `Speichern (${sizeLabel(blob.size)})`;
        d.row.row.append(link);
        // Saved at once; the link stays for saving again.
        link.click();
      },
      abort() {
        for (const p of parts) exposed.heldBytes -= p.length;
        parts.length = 0;
      },
    };
  }

  async function streamSink(d, id) {
    const w = await downloadWorker();
    if (!w) return null;
    const key = `${id}-${Math.random().toString(36).slice(2)}`;
    const channel = new MessageChannel();
    const ready = await new Promise((resolve) => {
      channel.port1.onmessage = ({ data }) => resolve(data?.type === 'ready');
      w.postMessage({ type: 'download', key, name: d.name, size: d.size }, [channel.port2]);
    });
    if (!ready) return null;
    channel.port1.onmessage = ({ data }) => {
      // The browser's download was stopped (the user cancelled it there).
      if (data?.type === 'cancelled' && downloads.get(id) === d) cancelDownload(id);
    };
    const frame = document.createElement('iframe');
    frame.hidden = true;
    frame.src = `/viewer/dl/${key}`;
    document.body.append(frame);
    const done = () => setTimeout(() => frame.remove(), 60_000);
    return {
      streamed: true,
      write(data) { channel.port1.postMessage({ type: 'chunk', bytes: data.buffer }, [data.buffer]); },
      close() {
        channel.port1.postMessage({ type: 'end' });
        done();
      },
      abort() {
        channel.port1.postMessage({ type: 'abort' });
        done();
      },
    };
  }

  // The browser's file-saving API, where the technician asked for it
  // ("Speicherort wählen") and the browser has it: the file is written where
  // chosen as it arrives.
  function fileSink(writable) {
    let chain = Promise.resolve();
    const step = (fn) => { chain = chain.then(fn).catch(() => {}); };
    return {
      streamed: true,
      write(data) { step(() => writable.write(data)); },
      close() { step(() => writable.close()); },
      abort() { step(() => writable.abort()); },
    };
  }

  async function download(full) {
    if (!active()) return;
    if ($('side').hidden) open('files');
    const base = full.split(/[\\/]/).pop() || full;
    let chosen = null;
    if ($('save-as').checked && typeof window.showSaveFilePicker === 'function') {
      try {
        const handle = await window.showSaveFilePicker({ suggestedName: base });
        chosen = fileSink(await handle.createWritable());
      } catch (err) {
        if (err?.name === 'AbortError') return; // the technician chose nothing
        notice(`Speicherort nicht wählbar (${err?.message ?? err}), der Download geht in den Download-Ordner.`);
      }
    }
    const id = newId();
    downloads.set(id, {
      name: base, size: 0, received: 0, sink: null, chosen, early: [],
      row: transferRow(`⬇ ${base}`, () => cancelDownload(id)),
    });
    send({ t: 'fget', id, path: full });
  }

  // The agent starts a download: its sink is made now that name and size
  // are known.
  async function downloadStart(msg) {
    const d = downloads.get(msg.id);
    if (!d || d.sink) return;
    if (typeof msg.name === 'string' && msg.name) d.name = msg.name;
    d.size = Number(msg.size) || 0;
    d.row.progress(0, d.size);
    const sink = d.chosen ?? (await streamSink(d, msg.id)) ?? memorySink(d);
    if (downloads.get(msg.id) !== d) {
      sink.abort();
      return;
    }
    d.sink = sink;
    if (sink.streamed) exposed.streamed += 1;
    for (const data of d.early.splice(0)) take(msg.id, d, data);
    if (d.ended) finishDownload(msg.id, d, d.ended);
  }

  function take(id, d, data) {
    d.received += data.length; // before the write: a streamed chunk's buffer moves to the worker
    d.sink.write(data);
    send({ t: 'fack', id, size: d.received });
    d.row.progress(d.received, d.size);
  }

  function chunk(bytes) {
    const c = decodeChunk(bytes);
    const d = c && downloads.get(c.id);
    if (!d) return;
    if (d.sink) take(c.id, d, c.data.slice());
    else d.early.push(c.data.slice());
  }

  function downloadEnd(msg) {
    const d = downloads.get(msg.id);
    if (!d) return;
    if (!d.sink) {
      d.ended = msg; // once the sink is there and has what came before
      return;
    }
    finishDownload(msg.id, d, msg);
  }

  function finishDownload(id, d, msg) {
    downloads.delete(id);
    const outcome = downloadOutcome({ announced: d.size, ended: msg.size, received: d.received });
    if (outcome === 'incomplete') {
      d.sink.abort();
      d.row.finish(`Unvollständig: ${sizeLabel(d.received)} von ${sizeLabel(msg.size ?? 0)} empfangen`, true);
      notice(`Download von ${d.name} unvollständig.`);
      return;
    }
    if (outcome === 'changed') {
      // Not kept as a finished file: it is no consistent copy of the file.
      d.sink.abort();
      d.row.finish(`Während der Übertragung geändert: ${sizeLabel(d.size)} angekündigt, ${sizeLabel(d.received)} empfangen`, true);
      exposed.changed.push({ name: d.name, announced: d.size, received: d.received });
      notice(`${d.name} wurde während des Downloads geändert und nicht gespeichert.`);
      return;
    }
    d.row.finish('');
    d.sink.close();
    exposed.downloads.push({ name: d.name, size: d.received, streamed: d.sink.streamed });
    notice(`${d.name} heruntergeladen (${sizeLabel(d.received)}).`);
  }

  async function upload(file, clip = null) {
    const id = newId();
    const up = {
      name: file.name, pacer: new UploadPacer(file.size), wake: null, done: false,
      row: transferRow(`${clip ? '📋' : '⬆'} ${file.name}`, () => cancelUpload(id)),
    };
    uploads.set(id, up);
    const msg = { t: 'fput', id, name: file.name, size: file.size };
    if (clip) Object.assign(msg, { clip: true, seq: clip.seq });
    send(msg);
    up.row.progress(0, file.size);
    while (!up.done && active()) {
      const part = up.pacer.next();
      if (part) {
        const data = new Uint8Array(await file.slice(part.offset, part.offset + part.length).arrayBuffer());
        if (up.done) return;
        sendBinary(encodeChunk(id, data));
        up.row.progress(up.pacer.sent, file.size);
        continue;
      }
      if (up.pacer.finished) break;
      await new Promise((resolve) => { up.wake = resolve; });
    }
    if (up.done || !active()) return;
    send({ t: 'fend', id, size: file.size });
    up.row.finish('Wird abgeschlossen …');
  }

  function wake(up) {
    const resolve = up.wake;
    up.wake = null;
    resolve?.();
  }

  // The agent's count of bytes received.
  function uploadAck(msg) {
    const up = uploads.get(msg.id);
    if (!up) return;
    up.pacer.ack(Number(msg.size));
    wake(up);
  }

  function uploadDone(msg) {
    const up = uploads.get(msg.id);
    if (!up) return;
    uploads.delete(msg.id);
    up.done = true;
    wake(up);
    const where = typeof msg.path === 'string' ? msg.path : '';
    up.row.finish(msg.clip ? 'In der Zwischenablage des Geräts' : `Gespeichert: ${where}`);
    // Where the device put it is where the next upload goes too.
    const folder = where.replace(/[\\/][^\\/]*$/, '');
    if (!msg.clip && folder) {
      $('upload-label').textContent = `Hochladen nach ${folder}`;
      $('upload-label').title = 'Der Ordner, in den das Gerät hochgeladene Dateien legt';
    }
    exposed.uploads.push({ name: up.name, path: where, clip: msg.clip === true });
    notice(msg.clip ? `${up.name} liegt in der Zwischenablage des Geräts.` : `${up.name} gespeichert unter ${where}.`);
  }

  function transferError(msg) {
    const text = typeof msg.text === 'string' && msg.text ? msg.text : 'unbekannter Fehler';
    if (!Number.isInteger(msg.id) || msg.id === 0) {
      notice(`Ordner ${msg.path || ''} nicht lesbar: ${text}`);
      return;
    }
    const d = downloads.get(msg.id);
    if (d) {
      downloads.delete(msg.id);
      d.sink?.abort();
      d.row.finish(`Fehler: ${text}`, true);
      notice(`Download von ${d.name} fehlgeschlagen: ${text}`);
      return;
    }
    const up = uploads.get(msg.id);
    if (up) {
      uploads.delete(msg.id);
      up.done = true;
      wake(up);
      up.row.finish(`Fehler: ${text}`, true);
      notice(`Upload von ${up.name} fehlgeschlagen: ${text}`);
    }
  }

  function uploadAll(files, clip) {
    if (!active() || files.length === 0) return;
    const batch = clip ? { seq: ++clipSeq } : null;
    // One after the other, so that a batch arrives in order.
    (async () => {
      for (const file of files) await upload(file, batch);
    })().catch((err) => notice(`Upload fehlgeschlagen: ${err.message}`));
  }

  for (const [input, clip] of [['files-upload', false], ['files-clip-upload', true]]) {
    $(input).addEventListener('change', () => {
      uploadAll([...$(input).files], clip);
      $(input).value = '';
    });
  }
  const drop = $('files-drop');
  drop.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    uploadAll([...(event.dataTransfer?.files ?? [])], false);
  });

  // --- clipboard text ------------------------------------------------------

  function clipText(msg) {
    if (typeof msg.text !== 'string' || utf8Length(msg.text) > MAX_CLIP_BYTES) return;
    exposed.clip = msg.text;
    $('clip-text').value = msg.text;
    notice('Neuer Text in der Zwischenablage des Geräts.');
    navigator.clipboard?.writeText(msg.text).catch(() => {});
  }

  function clipFiles(msg) {
    const files = Array.isArray(msg.files) ? msg.files.filter((f) => typeof f?.path === 'string') : [];
    exposed.clipFiles = files;
    $('clip-files').replaceChildren(...files.map((f) => {
      const item = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = `${f.name || f.path} (${sizeLabel(f.size ?? 0)})`;
      name.title = f.path;
      item.append(name, downloadButton(f.path, f.name || f.path));
      return item;
    }));
    if (files.length > 0) notice(`${files.length} Datei(en) in der Zwischenablage des Geräts.`);
  }

  $('clip-send').addEventListener('click', () => {
    const text = $('clip-text').value;
    if (!active()) return;
    const problem = clipTextProblem(text);
    if (problem) {
      notice(problem);
      return;
    }
    send({ t: 'clip', text });
    notice('Text in die Zwischenablage des Geräts gelegt.');
  });
  $('clip-copy').addEventListener('click', async () => {
    const text = $('clip-text').value;
    try {
      await navigator.clipboard.writeText(text);
      notice('Text kopiert.');
    } catch {
      $('clip-text').select();
      notice('Kopieren nicht erlaubt: Text ist markiert, bitte mit Strg+C kopieren.');
    }
  });

  // The session ended: nothing runs on.
  function reset() {
    for (const d of downloads.values()) {
      d.sink?.abort();
      d.row.finish('Abgebrochen', true);
    }
    for (const up of uploads.values()) {
      up.done = true;
      wake(up);
      up.row.finish('Abgebrochen', true);
    }
    downloads.clear();
    uploads.clear();
    exposed.listing = null;
  }

  return {
    exposed,
    chunk,
    reset,
    handlers: {
      lsr: showListing,
      fput: downloadStart,
      fend: downloadEnd,
      fack: uploadAck,
      fdone: uploadDone,
      ferr: transferError,
      clip: clipText,
      clipfiles: clipFiles,
    },
  };
}
