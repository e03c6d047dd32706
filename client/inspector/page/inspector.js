'use strict';
// The inspector page: a live list of the exchanges the program forwarded, read from
// /api/events, with a detail view, filtering, "copy as curl", replay and HAR export.
//
// Events can be large (bodies arrive as Base64 inside each event), so the list never decodes a
// body: each event's two Base64 bodies are cut out and kept as bytes, and only the small rest
// of its JSON is parsed. Sizes come from the Base64 length, rows are built in batches once per
// animation frame, and a body is decoded only when its exchange is opened.
//
// The page's Content-Security-Policy allows no inline script or style, so everything here
// builds DOM nodes and sets textContent.

(() => {
  const MAX_ROWS = 1000;
  const MAX_SEEN = 4096;
  const HEX_PREVIEW_BYTES = 64 * 1024;
  const TEXT_PREVIEW_CHARS = 256 * 1024;
  const JSON_SNIFF_LIMIT = 16 * 1024 * 1024;
  const JSON_CHILD_PAGE = 500;
  const JSON_OPEN_BUDGET = 1500;
  const TOAST_MS = 6000;
  const MIN_READ_BUFFER = 256 * 1024;
  const MAX_READ = 512 * 1024;
  const KEEP_IN_PLACE_BYTES = 64 * 1024;
  const READ_SLICE_MS = 40;
  // Bodies the page holds at most; past it the oldest listed exchanges lose theirs. A
  // thousand rows of large bodies would otherwise take the tab's memory.
  const BODY_BUDGET_BYTES = 512 * 1024 * 1024;

  // Headers a replayed or copied request must not carry over: the connection's own, and those
  // that follow from the body or the target.
  const SKIPPED_HEADERS = new Set([
    'host', 'content-length', 'connection', 'keep-alive', 'proxy-connection', 'transfer-encoding',
    'te', 'trailer', 'upgrade', 'proxy-authenticate', 'proxy-authorization', 'http2-settings',
  ]);

  const byId = (id) => document.getElementById(id);
  const el = {
    rows: byId('rows'),
    empty: byId('empty'),
    listPane: byId('list-pane'),
    resizer: byId('resizer'),
    filter: byId('filter'),
    pause: byId('pause'),
    clear: byId('clear'),
    count: byId('count'),
    conn: byId('conn'),
    detailEmpty: byId('detail-empty'),
    detailBody: byId('detail-body'),
    dMethod: byId('d-method'),
    dPath: byId('d-path'),
    dStatus: byId('d-status'),
    dDuration: byId('d-duration'),
    dMeta: byId('d-meta'),
    curl: byId('curl'),
    curlText: byId('curl-text'),
    replay: byId('replay'),
    reqHeaders: byId('req-headers'),
    resHeaders: byId('res-headers'),
    reqBody: byId('req-body'),
    resBody: byId('res-body'),
    reqBodyInfo: byId('req-body-info'),
    resBodyInfo: byId('res-body-info'),
    dialog: byId('replay-dialog'),
    form: byId('replay-form'),
    rMethod: byId('r-method'),
    rPath: byId('r-path'),
    rHeaders: byId('r-headers'),
    rBody: byId('r-body'),
    rBodyNote: byId('r-body-note'),
    rEditBinary: byId('r-edit-binary'),
    rError: byId('r-error'),
    rCancel: byId('r-cancel'),
    rSend: byId('r-send'),
    toast: byId('toast'),
  };

  const tokenMeta = document.querySelector('meta[name="replay-token"]');
  const replayToken = tokenMeta ? tokenMeta.content : '';

  const state = {
    info: { routes: [], publicUrl: '' },
    infoReady: false,
    records: new Map(), // id → record, oldest first: the rows in the view
    pending: [], // parsed, waiting for the next frame
    held: [], // arrived while paused
    heldCount: 0,
    paused: false,
    seen: new Map(), // exchanges already listed, so a reconnect's replay adds nothing twice
    selected: null,
    filter: '',
    nextId: 1,
    frame: 0,
    blobUrls: [],
    detailGeneration: 0,
    replay: null,
    toastTimer: 0,
    bodyBytes: 0, // Base64 bytes held by the listed exchanges
  };

  // ---- Small helpers -------------------------------------------------------------------

  function make(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Bytes a Base64 body (kept as its ASCII bytes) stands for, without decoding it.
  function base64Size(b64) {
    if (!b64) return null;
    const n = b64.length;
    let pad = 0;
    if (n > 0 && b64[n - 1] === 61) pad++;
    if (n > 1 && b64[n - 2] === 61) pad++;
    return Math.floor((n * 3) / 4) - pad;
  }

  function formatSize(bytes) {
    if (bytes === null || bytes === undefined) return '—';
    if (bytes < 1024) return `${bytes} B`;
    if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(bytes < 10 * 1024 ? 1 : 0)} KiB`;
    return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
  }

  const BASE64_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const BASE64_VALUE = new Uint16Array(256).fill(0x100); // 0x100: not in the alphabet
  for (let i = 0; i < 64; i++) BASE64_VALUE[BASE64_ALPHABET.charCodeAt(i)] = i;

  // Base64 (as ASCII bytes) to bytes; throws on a character outside the alphabet.
  function decodeBase64(b64) {
    if (!b64) return new Uint8Array(0);
    let end = b64.length;
    while (end > 0 && b64[end - 1] === 61) end--;
    const out = new Uint8Array(Math.floor((end * 3) / 4));
    const v = BASE64_VALUE;
    let bad = 0;
    let o = 0;
    let i = 0;
    for (; i + 4 <= end; i += 4) {
      const a = v[b64[i]];
      const b = v[b64[i + 1]];
      const c = v[b64[i + 2]];
      const d = v[b64[i + 3]];
      bad |= a | b | c | d;
      const n = (a << 18) | (b << 12) | (c << 6) | d;
      out[o++] = (n >> 16) & 255;
      out[o++] = (n >> 8) & 255;
      out[o++] = n & 255;
    }
    const left = end - i;
    if (left === 1) throw new Error('truncated Base64');
    if (left >= 2) {
      const a = v[b64[i]];
      const b = v[b64[i + 1]];
      const c = left === 3 ? v[b64[i + 2]] : 0;
      bad |= a | b | c;
      out[o++] = ((a << 2) | (b >> 4)) & 255;
      if (left === 3) out[o++] = ((b << 4) | (c >> 2)) & 255;
    }
    if (bad & 0x100) throw new Error('not Base64');
    return out;
  }

  function encodeBase64(bytes) {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    let binary = '';
    const step = 0x8000;
    for (let i = 0; i < bytes.length; i += step) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
    }
    return btoa(binary);
  }

  const asciiDecoder = new TextDecoder('latin1');
  const utf8Decoder = new TextDecoder('utf-8');
  const utf8Encoder = new TextEncoder();

  // "HH:MM:SS" as the program wrote it, in its own local time.
  function clockTime(timestamp) {
    const m = /T(\d\d:\d\d:\d\d)/.exec(timestamp || '');
    return m ? m[1] : '';
  }

  function statusClass(code) {
    if (code >= 200 && code < 300) return 's2';
    if (code >= 300 && code < 400) return 's3';
    if (code >= 400 && code < 500) return 's4';
    if (code >= 500 && code < 600) return 's5';
    return 's0';
  }

  function headerValues(headers, name) {
    if (!headers) return [];
    const wanted = name.toLowerCase();
    for (const key of Object.keys(headers)) {
      if (key.toLowerCase() === wanted) return headers[key] || [];
    }
    return [];
  }

  function firstHeader(headers, name) {
    const values = headerValues(headers, name);
    return values.length ? values[0] : '';
  }

  // The route that served a path, by the program's own rule: the longest prefix that ends at
  // a segment boundary.
  function targetFor(path) {
    let best = null;
    for (const route of state.info.routes) {
      const prefix = route.path || '';
      if (!path.startsWith(prefix)) continue;
      const boundary = prefix === '/' || path.length === prefix.length || '/?#'.includes(path[prefix.length]);
      if (boundary && (!best || prefix.length > best.path.length)) best = route;
    }
    return best ? best.target : null;
  }

  // UTF-8 text of a body, or null when the bytes are not text.
  function asText(bytes, forceText) {
    if (!forceText) {
      const probe = Math.min(bytes.length, 8192);
      for (let i = 0; i < probe; i++) {
        const b = bytes[i];
        if (b < 0x20 && b !== 0x09 && b !== 0x0a && b !== 0x0d && b !== 0x0c && b !== 0x1b) return null;
      }
    }
    try {
      return new TextDecoder('utf-8', { fatal: !forceText }).decode(bytes);
    } catch {
      return null;
    }
  }

  function shellQuote(text) {
    return `'${text.replace(/'/g, `'\\''`)}'`;
  }

  function toast(text, className) {
    el.toast.textContent = text;
    el.toast.className = `toast ${className || ''}`;
    el.toast.hidden = false;
    clearTimeout(state.toastTimer);
    state.toastTimer = setTimeout(() => {
      el.toast.hidden = true;
    }, TOAST_MS);
  }

  // ---- The list ------------------------------------------------------------------------

  function makeRecord(ev, reqB64, resB64) {
    return {
      id: state.nextId++,
      ev,
      reqB64,
      resB64,
      reqSize: base64Size(reqB64),
      resSize: base64Size(resB64),
      bodyBytes: (reqB64 ? reqB64.length : 0) + (resB64 ? resB64.length : 0),
      bodiesDropped: false,
      target: null,
      row: null,
      haystack: null,
    };
  }

  function cell(tr, className, text) {
    const td = make('td', className, text);
    tr.appendChild(td);
    return td;
  }

  function buildRow(rec) {
    const ev = rec.ev;
    const tr = make('tr', 'row');
    tr.dataset.id = String(rec.id);
    cell(tr, 'c-time', clockTime(ev.timestamp)).title = ev.timestamp || '';
    cell(tr, 'c-method method', ev.method || '');
    cell(tr, 'c-path', ev.path || '').title = ev.path || '';
    cell(tr, `c-status num ${statusClass(ev.status_code)}`, String(ev.status_code));
    cell(tr, 'c-duration num', `${ev.duration_ms} ms`);
    cell(tr, 'c-target', rec.target || '—');
    cell(tr, 'c-size num', formatSize(rec.reqSize));
    cell(tr, 'c-size num', formatSize(rec.resSize));
    return tr;
  }

  function haystack(rec) {
    if (rec.haystack === null) {
      const ev = rec.ev;
      const parts = [ev.method, ev.path, String(ev.status_code)];
      for (const headers of [ev.headers, ev.res_headers]) {
        if (!headers) continue;
        for (const name of Object.keys(headers)) {
          for (const value of headers[name] || []) parts.push(`${name}: ${value}`);
        }
      }
      rec.haystack = parts.join('\n').toLowerCase();
    }
    return rec.haystack;
  }

  function matchesFilter(rec) {
    const query = state.filter;
    if (!query) return true;
    const statusRange = /^([1-5])xx$/.exec(query);
    if (statusRange) {
      const code = rec.ev.status_code;
      if (code >= 100 && Math.floor(code / 100) === Number(statusRange[1])) return true;
    }
    return haystack(rec).includes(query);
  }

  function updateCount() {
    const total = state.records.size;
    let text = `${total} exchange${total === 1 ? '' : 's'}`;
    if (state.filter) {
      let shown = 0;
      for (const rec of state.records.values()) if (!rec.row.hidden) shown++;
      text = `${shown} of ${total} shown`;
    }
    el.count.textContent = text;
    el.empty.hidden = total > 0;
  }

  function dropOldBodies() {
    for (const rec of state.records.values()) {
      if (state.bodyBytes <= BODY_BUDGET_BYTES) break;
      if (rec.bodiesDropped || rec.bodyBytes === 0) continue;
      state.bodyBytes -= rec.bodyBytes;
      rec.bodyBytes = 0;
      rec.reqB64 = null;
      rec.resB64 = null;
      rec.bodiesDropped = true;
    }
  }

  function scheduleFlush() {
    if (!state.frame) state.frame = requestAnimationFrame(flush);
  }

  // Builds the rows of everything that arrived since the last frame, newest on top.
  function flush() {
    state.frame = 0;
    if (!state.infoReady || state.pending.length === 0) return;
    let batch = state.pending;
    state.pending = [];
    if (batch.length > MAX_ROWS) batch = batch.slice(batch.length - MAX_ROWS);
    const fragment = document.createDocumentFragment();
    for (let i = batch.length - 1; i >= 0; i--) {
      const rec = batch[i];
      rec.target = targetFor(rec.ev.path || '');
      rec.row = buildRow(rec);
      rec.row.hidden = !matchesFilter(rec);
      fragment.appendChild(rec.row);
    }
    for (const rec of batch) {
      state.records.set(rec.id, rec);
      state.bodyBytes += rec.bodyBytes;
    }
    el.rows.insertBefore(fragment, el.rows.firstChild);
    // The oldest rows leave the view; the selected exchange stays open in the detail pane.
    while (state.records.size > MAX_ROWS) {
      const [id, oldest] = state.records.entries().next().value;
      oldest.row.remove();
      state.records.delete(id);
      state.bodyBytes -= oldest.bodyBytes;
    }
    if (state.bodyBytes > BODY_BUDGET_BYTES) dropOldBodies();
    updateCount();
  }

  // False for an exchange already listed, which a reconnect's replay of the history sends
  // again. A request id alone can repeat (it names the request's slot, not the exchange), so
  // the time it finished, to the nanosecond, is part of the key.
  function firstSighting(ev) {
    const key = `${ev.request_id}|${ev.timestamp}|${ev.method}|${ev.path}|${ev.status_code}`;
    if (state.seen.has(key)) return false;
    state.seen.set(key, true);
    if (state.seen.size > MAX_SEEN) state.seen.delete(state.seen.keys().next().value);
    return true;
  }

  const DATA_PREFIX = utf8Encoder.encode('data:');
  const BODY_KEYS = ['req_body', 'res_body'].map((key) => ({ key, pattern: utf8Encoder.encode(`"${key}":"`) }));

  function bytesAt(haystack, needle, at) {
    let i = 0;
    while (i < needle.length && haystack[at + i] === needle[i]) i++;
    return i === needle.length;
  }

  // Where the Base64 values of "req_body" and "res_body" lie, in one pass over the quotes of
  // the event's JSON that skips each body whole. A quote inside a JSON string is escaped, so
  // `"req_body":"` can only be the key itself.
  function findBodies(json) {
    const cuts = [];
    for (let at = json.indexOf(34); at !== -1 && cuts.length < BODY_KEYS.length; at = json.indexOf(34, at + 1)) {
      for (const { key, pattern } of BODY_KEYS) {
        if (!bytesAt(json, pattern, at)) continue;
        const start = at + pattern.length;
        const end = json.indexOf(34, start); // Base64 holds no quote
        if (end === -1) return null;
        cuts.push({ key, start, end });
        at = end;
        break;
      }
    }
    return cuts;
  }

  // One event's JSON as bytes. The Base64 bodies are cut out before parsing and kept as bytes;
  // only the rest is decoded and parsed.
  function onEventJson(json) {
    const cuts = findBodies(json);
    if (!cuts) return;
    let text = '';
    let from = 0;
    for (const cut of cuts) {
      text += utf8Decoder.decode(json.subarray(from, cut.start));
      from = cut.end;
    }
    text += utf8Decoder.decode(json.subarray(from));
    let ev;
    try {
      ev = JSON.parse(text);
    } catch {
      return;
    }
    if (!ev || typeof ev !== 'object' || !firstSighting(ev)) return;
    const bodies = { req_body: null, res_body: null };
    for (const key of Object.keys(bodies)) {
      if (typeof ev[key] === 'string') bodies[key] = utf8Encoder.encode(ev[key]);
      delete ev[key];
    }
    for (const cut of cuts) bodies[cut.key] = json.subarray(cut.start, cut.end);
    const rec = makeRecord(ev, bodies.req_body, bodies.res_body);
    if (state.paused) {
      state.held.push(rec);
      if (state.held.length > MAX_ROWS) state.held.shift();
      state.heldCount++;
      updatePauseButton();
      return;
    }
    state.pending.push(rec);
    if (state.pending.length > MAX_ROWS * 2) state.pending = state.pending.slice(-MAX_ROWS);
    scheduleFlush();
  }

  // One message of the event stream, its bytes up to and including the end of its last line;
  // `lines` says how many lines it has.
  function onMessageBytes(message, lines) {
    let end = message.length;
    while (end > 0 && (message[end - 1] === 10 || message[end - 1] === 13)) end--;
    const single = message.subarray(0, end);
    if (lines === 1 && DATA_PREFIX.every((b, i) => single[i] === b)) {
      // The usual shape: one "data:" line.
      const skip = single[DATA_PREFIX.length] === 32 ? DATA_PREFIX.length + 1 : DATA_PREFIX.length;
      onEventJson(single.subarray(skip));
      return;
    }
    const data = [];
    for (const line of utf8Decoder.decode(single).split(/\r?\n/)) {
      if (line.startsWith('data:')) data.push(line.charCodeAt(5) === 32 ? line.slice(6) : line.slice(5));
    }
    if (data.length) onEventJson(utf8Encoder.encode(data.join('\n')));
  }

  function yieldToBrowser() {
    if (globalThis.scheduler && typeof globalThis.scheduler.yield === 'function') return globalThis.scheduler.yield();
    return new Promise((resolve) => setTimeout(resolve, 0));
  }

  // Reads an event stream and hands each message (its bytes up to the end of its last line) to
  // onMessage; a blank line ("\n\n" or "\r\n\r\n") ends one. Bytes are read straight into
  // buffers the messages then keep: a large message is handed over as a view of the buffer it
  // was read into, and only the start of the next one is copied to a new buffer, so a body is
  // never copied whole. Small messages are copied out and the buffer reused. Bytes are never
  // decoded here.
  async function readMessages(body, onMessage) {
    let reader = null;
    let byob = true;
    try {
      reader = body.getReader({ mode: 'byob' });
    } catch {
      // Not a byte stream here: each read brings a chunk of its own, copied in.
      reader = body.getReader();
      byob = false;
    }
    let buffer = new ArrayBuffer(MIN_READ_BUFFER);
    let filled = 0; // bytes read into buffer
    let start = 0; // where the message in progress starts
    let lineStart = 0; // where the line in progress starts
    let lines = 0; // lines of the message in progress
    let expected = MIN_READ_BUFFER; // the last message's size, for sizing the next buffer
    let lastYield = performance.now();
    // Moves the message in progress to the front of a new buffer with room for `room` more.
    const moveTo = (room) => {
      const kept = filled - start;
      const next = new ArrayBuffer(Math.max(MIN_READ_BUFFER, expected + 4096, kept * 2, kept + room));
      new Uint8Array(next).set(new Uint8Array(buffer, start, kept));
      buffer = next;
      lineStart -= start;
      filled = kept;
      start = 0;
    };
    for (;;) {
      let scanFrom = 0; // where the bytes of this read start, once there is room for them
      if (byob) {
        if (filled === buffer.byteLength) moveTo(1);
        scanFrom = filled;
        let room = Math.min(buffer.byteLength - filled, MAX_READ);
        // Large events tend to come in runs of one size: reading no further than where this one
        // would end, were it as long as the last, leaves the next one to start a buffer of its
        // own with nothing to move.
        const end = start + expected + 1;
        if (expected >= KEEP_IN_PLACE_BYTES && end > filled) room = Math.min(room, end - filled);
        const { done, value } = await reader.read(new Uint8Array(buffer, filled, room));
        if (done) return;
        buffer = value.buffer;
        filled += value.length;
      } else {
        const { done, value } = await reader.read();
        if (done) return;
        if (buffer.byteLength - filled < value.length) moveTo(value.length);
        scanFrom = filled;
        new Uint8Array(buffer, filled, value.length).set(value);
        filled += value.length;
      }
      const bytes = new Uint8Array(buffer, 0, filled);
      let keptInPlace = false;
      for (let nl = bytes.indexOf(10, scanFrom); nl !== -1; nl = bytes.indexOf(10, lineStart)) {
        if (nl === lineStart || (nl === lineStart + 1 && bytes[lineStart] === 13)) {
          const length = lineStart - start;
          if (length >= KEEP_IN_PLACE_BYTES) {
            onMessage(new Uint8Array(buffer, start, length), lines);
            keptInPlace = true;
          } else {
            onMessage(bytes.slice(start, lineStart), lines);
          }
          if (length) expected = length;
          start = nl + 1;
          lines = 0;
        } else {
          lines++;
        }
        lineStart = nl + 1;
      }
      // A buffer a message keeps is never read into again.
      if (keptInPlace) moveTo(0);
      // Reads of data already received complete at once, so this loop would otherwise hold the
      // thread until the stream pauses, and no row would be drawn before then.
      if (performance.now() - lastYield > READ_SLICE_MS) {
        await yieldToBrowser();
        lastYield = performance.now();
      }
    }
  }

  function setConnection(text, className) {
    el.conn.textContent = text;
    el.conn.className = `conn ${className}`;
  }

  // The event stream read with fetch as bytes. EventSource would hand over every body as text
  // (Chromium spends about a tenth of a microsecond on each byte of it), which for a history of
  // large bodies means tens of seconds before the list is complete. Reconnects, with the
  // history sent again, are handled here; firstSighting drops what is already listed.
  async function streamEvents() {
    let delay = 500;
    for (;;) {
      try {
        const res = await fetch('/api/events', { cache: 'no-store', headers: { Accept: 'text/event-stream' } });
        if (!res.ok || !res.body) throw new Error(`status ${res.status}`);
        setConnection('live', 'conn-live');
        delay = 500;
        await readMessages(res.body, onMessageBytes);
      } catch {
        // Reconnected below, as EventSource would.
      }
      setConnection('reconnecting', 'conn-connecting');
      await new Promise((resolve) => setTimeout(resolve, delay));
      delay = Math.min(delay * 2, 5000);
    }
  }

  function connect() {
    if (typeof ReadableStream === 'function' && 'body' in Response.prototype) {
      streamEvents();
      return;
    }
    const source = new EventSource('/api/events');
    source.onopen = () => setConnection('live', 'conn-live');
    source.onerror = () => {
      if (source.readyState === EventSource.CLOSED) setConnection('disconnected', 'conn-down');
      else setConnection('reconnecting', 'conn-connecting');
    };
    source.onmessage = (message) => onEventJson(utf8Encoder.encode(message.data));
  }

  async function loadInfo() {
    try {
      const res = await fetch('/api/info', { cache: 'no-store' });
      if (res.ok) {
        const info = await res.json();
        state.info.routes = Array.isArray(info.routes) ? info.routes : [];
        state.info.publicUrl = typeof info.public_url === 'string' ? info.public_url : '';
      }
    } catch {
      // Without routes the target column shows "—"; the list itself still works.
    }
    state.infoReady = true;
    scheduleFlush();
  }

  // ---- Toolbar -------------------------------------------------------------------------

  function updatePauseButton() {
    if (state.paused) {
      el.pause.textContent = state.heldCount ? `Resume (${state.heldCount} new)` : 'Resume';
      el.pause.classList.add('active');
    } else {
      el.pause.textContent = 'Pause';
      el.pause.classList.remove('active');
    }
  }

  function togglePause() {
    state.paused = !state.paused;
    if (!state.paused) {
      state.pending.push(...state.held);
      state.held = [];
      if (state.heldCount) toast(`${state.heldCount} exchange${state.heldCount === 1 ? '' : 's'} arrived while paused`);
      state.heldCount = 0;
      scheduleFlush();
    }
    updatePauseButton();
  }

  function clearView() {
    state.records.clear();
    state.bodyBytes = 0;
    state.pending = [];
    el.rows.textContent = '';
    select(null);
    updateCount();
  }

  function applyFilter() {
    state.filter = el.filter.value.trim().toLowerCase();
    for (const rec of state.records.values()) rec.row.hidden = !matchesFilter(rec);
    updateCount();
  }

  // ---- Detail --------------------------------------------------------------------------

  function revokeBlobs() {
    for (const url of state.blobUrls) URL.revokeObjectURL(url);
    state.blobUrls = [];
  }

  function select(rec) {
    if (state.selected && state.selected.row) {
      state.selected.row.classList.remove('selected');
      state.selected.row.removeAttribute('aria-selected');
    }
    state.selected = rec;
    state.detailGeneration++;
    revokeBlobs();
    el.curlText.hidden = true;
    if (!rec) {
      el.detailBody.hidden = true;
      el.detailEmpty.hidden = false;
      return;
    }
    if (rec.row) {
      rec.row.classList.add('selected');
      rec.row.setAttribute('aria-selected', 'true');
    }
    el.detailEmpty.hidden = true;
    el.detailBody.hidden = false;
    renderDetail(rec);
  }

  function renderDetail(rec) {
    const ev = rec.ev;
    el.dMethod.textContent = ev.method || '';
    el.dPath.textContent = ev.path || '';
    el.dStatus.textContent = String(ev.status_code);
    el.dStatus.className = `status ${statusClass(ev.status_code)}`;
    el.dDuration.textContent = `${ev.duration_ms} ms`;
    const meta = [ev.timestamp, `from ${ev.remote_ip || '?'}`, `to ${rec.target || '—'}`];
    if (ev.request_id) meta.push(`id ${ev.request_id}`);
    el.dMeta.textContent = meta.join('  ·  ');
    renderHeaders(el.reqHeaders, ev.headers);
    renderHeaders(el.resHeaders, ev.res_headers);
    const generation = state.detailGeneration;
    if (rec.bodiesDropped) {
      renderDroppedBody(el.reqBody, el.reqBodyInfo, rec.reqSize);
      renderDroppedBody(el.resBody, el.resBodyInfo, rec.resSize);
      return;
    }
    renderBody(el.reqBody, el.reqBodyInfo, rec.reqB64, ev.headers, generation);
    renderBody(el.resBody, el.resBodyInfo, rec.resB64, ev.res_headers, generation);
  }

  function renderHeaders(container, headers) {
    container.textContent = '';
    const names = headers ? Object.keys(headers) : [];
    if (names.length === 0) {
      container.appendChild(make('div', 'muted', '(none)'));
      return;
    }
    const fragment = document.createDocumentFragment();
    for (const name of names) {
      for (const value of headers[name] || []) {
        const line = make('div', 'hline');
        line.appendChild(make('span', 'hname', name));
        line.appendChild(document.createTextNode(': '));
        line.appendChild(make('span', 'hvalue', value));
        fragment.appendChild(line);
      }
    }
    container.appendChild(fragment);
  }

  const DROPPED_NOTE = `no longer held by this page, which keeps the newest ${formatSize(BODY_BUDGET_BYTES)} of bodies`;

  function renderDroppedBody(container, infoEl, size) {
    container.textContent = '';
    infoEl.textContent = size === null ? '' : `— ${formatSize(size)}`;
    container.appendChild(make('div', 'muted', size === null ? '(none)' : `(${DROPPED_NOTE})`));
  }

  function renderBody(container, infoEl, b64, headers, generation) {
    container.textContent = '';
    const size = base64Size(b64);
    const contentType = firstHeader(headers, 'content-type');
    const encoding = firstHeader(headers, 'content-encoding').trim().toLowerCase();
    if (!b64) {
      infoEl.textContent = '';
      container.appendChild(make('div', 'muted', '(none)'));
      return;
    }
    const info = [formatSize(size), contentType || 'no content type'];
    if (encoding && encoding !== 'identity') info.push(`compressed (${encoding})`);
    infoEl.textContent = `— ${info.join(' · ')}`;
    if (size === 0) {
      container.appendChild(make('div', 'muted', '(empty)'));
      return;
    }
    let bytes;
    try {
      bytes = decodeBase64(b64);
    } catch {
      container.appendChild(make('div', 'error', 'the body is not valid Base64'));
      return;
    }
    if (!encoding || encoding === 'identity') {
      renderContent(container, bytes, contentType);
      return;
    }
    const format = encoding === 'x-gzip' ? 'gzip' : encoding;
    if ((format === 'gzip' || format === 'deflate') && typeof DecompressionStream === 'function') {
      const note = make('div', 'note', `compressed (${encoding}); decoding for display…`);
      container.appendChild(note);
      decompress(bytes, format).then(
        (plain) => {
          if (generation !== state.detailGeneration) return;
          note.textContent = `compressed (${encoding}), ${formatSize(bytes.length)} on the wire; shown decoded (${formatSize(plain.length)})`;
          const holder = make('div');
          container.appendChild(holder);
          renderContent(holder, plain, contentType);
        },
        () => {
          if (generation !== state.detailGeneration) return;
          note.textContent = `compressed (${encoding}) and could not be decoded; raw bytes:`;
          container.appendChild(hexView(bytes));
        },
      );
      return;
    }
    container.appendChild(make('div', 'note', `compressed (${encoding}); raw bytes:`));
    container.appendChild(hexView(bytes));
  }

  async function decompress(bytes, format) {
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream(format));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  function mediaType(contentType) {
    return contentType.split(';')[0].trim().toLowerCase();
  }

  function isJsonType(type) {
    return type === 'application/json' || type === 'text/json' || type.endsWith('+json');
  }

  function isTextType(type) {
    return (
      type.startsWith('text/') ||
      type.endsWith('+xml') ||
      [
        'application/javascript', 'application/ecmascript', 'application/xml', 'application/x-www-form-urlencoded',
        'application/graphql', 'application/x-ndjson', 'application/yaml', 'application/x-yaml', 'application/sql',
      ].includes(type)
    );
  }

  function renderContent(container, bytes, contentType) {
    const type = mediaType(contentType);
    if (type.startsWith('image/')) {
      container.appendChild(imageView(bytes, type));
      return;
    }
    const jsonType = isJsonType(type);
    const textType = jsonType || isTextType(type);
    // A declared type that is neither text nor JSON is taken at its word; only a body without
    // one is sniffed.
    const text = textType || !type ? asText(bytes, textType) : null;
    if (text === null) {
      container.appendChild(hexView(bytes));
      return;
    }
    if (bytes.length <= JSON_SNIFF_LIMIT && (jsonType || /^\s*[[{]/.test(text.slice(0, 64)))) {
      let value;
      let parsed = false;
      try {
        value = JSON.parse(text);
        parsed = true;
      } catch {
        // Not JSON after all: shown as text.
      }
      if (parsed) {
        container.appendChild(jsonView(value, text));
        return;
      }
    }
    container.appendChild(textView(text));
  }

  function imageView(bytes, type) {
    const wrap = make('div', 'image');
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    state.blobUrls.push(url);
    const img = document.createElement('img');
    img.alt = 'response image';
    const caption = make('div', 'muted', 'loading image…');
    img.addEventListener('load', () => {
      caption.textContent = `${img.naturalWidth} × ${img.naturalHeight} px`;
    });
    img.addEventListener('error', () => {
      caption.textContent = 'the browser could not display this image; raw bytes:';
      img.remove();
      wrap.appendChild(hexView(bytes));
    });
    img.src = url;
    wrap.appendChild(img);
    wrap.appendChild(caption);
    return wrap;
  }

  function showAllButton(label, onClick) {
    const button = make('button', 'show-all', label);
    button.type = 'button';
    button.addEventListener('click', () => {
      button.remove();
      onClick();
    });
    return button;
  }

  function textView(text) {
    const wrap = make('div');
    const pre = make('pre', 'text', text.length > TEXT_PREVIEW_CHARS ? text.slice(0, TEXT_PREVIEW_CHARS) : text);
    wrap.appendChild(pre);
    if (text.length > TEXT_PREVIEW_CHARS) {
      wrap.appendChild(
        showAllButton(`Show all ${text.length.toLocaleString()} characters`, () => {
          pre.textContent = text;
        }),
      );
    }
    return wrap;
  }

  const HEX_BYTE = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

  function hexLines(bytes, end) {
    const lines = [];
    for (let offset = 0; offset < end; offset += 16) {
      let hex = '';
      let ascii = '';
      for (let i = 0; i < 16; i++) {
        const at = offset + i;
        if (i === 8) hex += ' ';
        if (at < end) {
          const b = bytes[at];
          hex += `${HEX_BYTE[b]} `;
          ascii += b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.';
        } else {
          hex += '   ';
        }
      }
      lines.push(`${offset.toString(16).padStart(8, '0')}  ${hex} ${ascii}`);
    }
    return lines.join('\n');
  }

  function hexView(bytes) {
    const wrap = make('div', 'hex-wrap');
    const shown = Math.min(bytes.length, HEX_PREVIEW_BYTES);
    const pre = make('pre', 'hex', hexLines(bytes, shown));
    wrap.appendChild(pre);
    if (shown < bytes.length) {
      wrap.appendChild(
        showAllButton(`Show all ${formatSize(bytes.length)} (first ${formatSize(shown)} shown)`, () => {
          pre.textContent = hexLines(bytes, bytes.length);
        }),
      );
    }
    return wrap;
  }

  // JSON as a foldable tree. Children are built when their node is first opened, and only the
  // first nodes start open, so a large document costs little until it is explored.
  function jsonView(value, rawText) {
    const wrap = make('div', 'json-wrap');
    const bar = make('div', 'json-bar');
    const treeButton = make('button', 'tab active', 'Tree');
    const rawButton = make('button', 'tab', 'Raw');
    treeButton.type = rawButton.type = 'button';
    bar.append(treeButton, rawButton);
    const tree = make('div', 'json');
    const budget = { open: JSON_OPEN_BUDGET };
    tree.appendChild(jsonNode(value, null, true, 0, budget));
    let raw = null;
    treeButton.addEventListener('click', () => {
      tree.hidden = false;
      if (raw) raw.hidden = true;
      treeButton.classList.add('active');
      rawButton.classList.remove('active');
    });
    rawButton.addEventListener('click', () => {
      if (!raw) {
        raw = make('pre', 'json-raw text', JSON.stringify(value, null, 2));
        wrap.appendChild(raw);
      }
      raw.hidden = false;
      tree.hidden = true;
      rawButton.classList.add('active');
      treeButton.classList.remove('active');
    });
    wrap.append(bar, tree);
    wrap.dataset.length = String(rawText.length);
    return wrap;
  }

  function jsonScalar(value) {
    if (value === null) return make('span', 'jnull', 'null');
    switch (typeof value) {
      case 'string':
        return make('span', 'jstr', JSON.stringify(value));
      case 'number':
        return make('span', 'jnum', String(value));
      case 'boolean':
        return make('span', 'jbool', String(value));
      default:
        return make('span', '', String(value));
    }
  }

  function keyLabel(key, line) {
    if (key === null) return;
    line.appendChild(make('span', 'jkey', JSON.stringify(key)));
    line.appendChild(document.createTextNode(': '));
  }

  function jsonNode(value, key, last, depth, budget) {
    const comma = last ? '' : ',';
    if (value === null || typeof value !== 'object') {
      const line = make('div', 'jline');
      keyLabel(key, line);
      line.appendChild(jsonScalar(value));
      if (comma) line.appendChild(document.createTextNode(comma));
      return line;
    }
    const isArray = Array.isArray(value);
    const keys = isArray ? null : Object.keys(value);
    const count = isArray ? value.length : keys.length;
    const [open, close] = isArray ? ['[', ']'] : ['{', '}'];
    if (count === 0) {
      const line = make('div', 'jline');
      keyLabel(key, line);
      line.appendChild(make('span', 'jpunct', `${open}${close}${comma}`));
      return line;
    }
    const details = make('details', 'jnode');
    const summary = make('summary', 'jline');
    keyLabel(key, summary);
    summary.appendChild(make('span', 'jpunct', open));
    summary.appendChild(make('span', 'jfolded', ` … ${count} ${isArray ? (count === 1 ? 'item' : 'items') : count === 1 ? 'key' : 'keys'} ${close}${comma}`));
    details.appendChild(summary);
    const children = make('div', 'jchildren');
    details.appendChild(children);
    details.appendChild(make('div', 'jline jclose', `${close}${comma}`));
    let built = false;
    const build = () => {
      if (built) return;
      built = true;
      let shown = 0;
      const more = () => {
        const fragment = document.createDocumentFragment();
        const end = Math.min(count, shown + JSON_CHILD_PAGE);
        for (let i = shown; i < end; i++) {
          const childKey = isArray ? null : keys[i];
          const childValue = isArray ? value[i] : value[keys[i]];
          fragment.appendChild(jsonNode(childValue, childKey, i === count - 1, depth + 1, budget));
        }
        shown = end;
        children.appendChild(fragment);
        if (shown < count) children.appendChild(showAllButton(`Show ${Math.min(JSON_CHILD_PAGE, count - shown)} more of ${count - shown}`, more));
      };
      more();
    };
    details.addEventListener('toggle', () => {
      if (details.open) build();
    });
    if (depth < 4 && budget.open > 0) {
      budget.open -= Math.min(count, JSON_CHILD_PAGE);
      details.open = true;
      build();
    }
    return details;
  }

  // ---- Copy as curl --------------------------------------------------------------------

  function baseUrl(rec) {
    if (state.info.publicUrl) return state.info.publicUrl;
    if (rec.target) return rec.target;
    const host = firstHeader(rec.ev.headers, 'host');
    return host ? `http://${host}` : 'http://localhost';
  }

  function curlCommand(rec) {
    const ev = rec.ev;
    const url = baseUrl(rec).replace(/\/+$/, '') + (ev.path || '/');
    const method = (ev.method || 'GET').toUpperCase();
    const lines = [];
    const args = ['curl'];
    if (method === 'HEAD') args.push('--head');
    else if (method !== 'GET') args.push(`-X ${shellQuote(method)}`);
    args.push(shellQuote(url));
    if (ev.headers) {
      for (const name of Object.keys(ev.headers)) {
        if (name.startsWith(':') || SKIPPED_HEADERS.has(name.toLowerCase())) continue;
        for (const value of ev.headers[name] || []) args.push(`-H ${shellQuote(`${name}: ${value}`)}`);
      }
    }
    const size = rec.reqSize;
    if (size && rec.bodiesDropped) {
      lines.push(`# The request body (${formatSize(size)}) is ${DROPPED_NOTE}; it is not included.`);
    } else if (size) {
      const text = asText(decodeBase64(rec.reqB64), false);
      if (text === null) lines.push(`# The request body (${formatSize(size)}) is binary and is not included.`);
      else args.push(`--data-binary ${shellQuote(text)}`);
    }
    lines.push(args.join(' \\\n  '));
    return lines.join('\n');
  }

  async function copyCurl() {
    const rec = state.selected;
    if (!rec) return;
    const command = curlCommand(rec);
    el.curlText.textContent = command;
    el.curlText.hidden = false;
    try {
      await navigator.clipboard.writeText(command);
      toast('curl command copied');
    } catch {
      // Clipboard access can be refused; the command is on screen to select by hand.
      toast('The clipboard is not available here: select the command below to copy it.');
    }
  }

  // ---- Replay --------------------------------------------------------------------------

  function openReplay() {
    const rec = state.selected;
    if (!rec) return;
    const ev = rec.ev;
    el.rMethod.value = ev.method || 'GET';
    el.rPath.value = ev.path || '/';
    const lines = [];
    if (ev.headers) {
      for (const name of Object.keys(ev.headers)) {
        if (name.startsWith(':') || SKIPPED_HEADERS.has(name.toLowerCase())) continue;
        for (const value of ev.headers[name] || []) lines.push(`${name}: ${value}`);
      }
    }
    el.rHeaders.value = lines.join('\n');
    const size = rec.reqSize;
    const replay = { originalBase64: rec.reqB64 ? asciiDecoder.decode(rec.reqB64) : null, originalText: '', binary: false };
    el.rBody.disabled = false;
    el.rEditBinary.hidden = true;
    if (size && rec.bodiesDropped) {
      el.rBody.value = '';
      el.rBodyNote.textContent = `(the original, ${formatSize(rec.reqSize)}, is ${DROPPED_NOTE}; sent as UTF-8)`;
    } else if (size) {
      const text = asText(decodeBase64(rec.reqB64), false);
      if (text === null) {
        replay.binary = true;
        el.rBody.value = '';
        el.rBody.disabled = true;
        el.rBodyNote.textContent = `(binary, ${formatSize(size)}: sent unchanged unless replaced)`;
        el.rEditBinary.hidden = false;
      } else {
        replay.originalText = text;
        el.rBody.value = text;
        el.rBodyNote.textContent = '(sent as UTF-8)';
      }
    } else {
      el.rBody.value = '';
      el.rBodyNote.textContent = '(sent as UTF-8)';
    }
    el.rError.textContent = '';
    el.rSend.disabled = false;
    state.replay = replay;
    el.dialog.showModal();
    el.rHeaders.focus();
  }

  // "Name: value" lines into the event's header shape; a line without a name is an error.
  function parseHeaderLines(text) {
    const headers = {};
    const lines = text.split(/\r?\n/);
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i].trim();
      if (!line) continue;
      const colon = line.indexOf(':');
      const name = colon > 0 ? line.slice(0, colon).trim() : '';
      if (!/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(name)) {
        throw new Error(`header line ${i + 1} is not "Name: value"`);
      }
      const value = line.slice(colon + 1).trim();
      const existing = Object.keys(headers).find((k) => k.toLowerCase() === name.toLowerCase());
      if (existing) headers[existing].push(value);
      else headers[name] = [value];
    }
    return headers;
  }

  function replayBody() {
    const replay = state.replay;
    if (replay.binary && el.rBody.disabled) return replay.originalBase64;
    const text = el.rBody.value;
    if (!replay.binary && text === replay.originalText) return replay.originalBase64;
    if (text === '') return null;
    return encodeBase64(utf8Encoder.encode(text));
  }

  async function sendReplay(event) {
    event.preventDefault();
    el.rError.textContent = '';
    const method = el.rMethod.value.trim().toUpperCase();
    const path = el.rPath.value.trim();
    let headers;
    try {
      if (!/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(method)) throw new Error('the method is not a valid token');
      if (!path.startsWith('/')) throw new Error('the path must start with "/"');
      headers = parseHeaderLines(el.rHeaders.value);
    } catch (e) {
      el.rError.textContent = e.message;
      return;
    }
    const payload = { method, path, headers, body: replayBody() };
    el.rSend.disabled = true;
    try {
      const res = await fetch('/api/replay', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Replay-Token': replayToken },
        body: JSON.stringify(payload),
      });
      if (!res.ok) {
        const text = (await res.text()).trim();
        el.rError.textContent = `replay refused: ${res.status}${text ? ` ${text}` : ''}`;
        return;
      }
      const outcome = await res.json();
      el.dialog.close();
      const target = outcome.target ? ` from ${outcome.target}` : '';
      toast(`Replayed ${method} ${path}: ${outcome.status_code} in ${outcome.duration_ms} ms${target}`, `toast-${statusClass(outcome.status_code)}`);
    } catch (e) {
      el.rError.textContent = `replay failed: ${e.message}`;
    } finally {
      el.rSend.disabled = false;
    }
  }

  // ---- Wiring --------------------------------------------------------------------------

  function recordOfRow(node) {
    const tr = node && node.closest ? node.closest('tr.row') : null;
    return tr ? state.records.get(Number(tr.dataset.id)) || null : null;
  }

  function moveSelection(step) {
    let row = state.selected && state.selected.row && state.selected.row.isConnected ? state.selected.row : null;
    if (!row) {
      row = el.rows.firstElementChild;
      while (row && row.hidden) row = row.nextElementSibling;
    } else {
      do row = step > 0 ? row.nextElementSibling : row.previousElementSibling;
      while (row && row.hidden);
    }
    const rec = recordOfRow(row);
    if (rec) {
      select(rec);
      rec.row.scrollIntoView({ block: 'nearest' });
    }
  }

  function startResize(event) {
    event.preventDefault();
    const startY = event.clientY;
    const startHeight = el.listPane.getBoundingClientRect().height;
    el.resizer.setPointerCapture(event.pointerId);
    const move = (e) => {
      const height = Math.max(80, Math.min(window.innerHeight - 160, startHeight + e.clientY - startY));
      el.listPane.style.flexBasis = `${height}px`;
    };
    const stop = () => {
      el.resizer.removeEventListener('pointermove', move);
      el.resizer.removeEventListener('pointerup', stop);
      el.resizer.removeEventListener('pointercancel', stop);
    };
    el.resizer.addEventListener('pointermove', move);
    el.resizer.addEventListener('pointerup', stop);
    el.resizer.addEventListener('pointercancel', stop);
  }

  el.rows.addEventListener('click', (e) => {
    const rec = recordOfRow(e.target);
    if (rec) select(rec);
  });
  document.addEventListener('keydown', (e) => {
    if (el.dialog.open || e.altKey || e.ctrlKey || e.metaKey) return;
    const tag = e.target && e.target.tagName;
    if (tag === 'INPUT' || tag === 'TEXTAREA') return;
    if (e.key === 'ArrowDown' || e.key === 'j') moveSelection(1);
    else if (e.key === 'ArrowUp' || e.key === 'k') moveSelection(-1);
    else if (e.key === '/') el.filter.focus();
    else return;
    e.preventDefault();
  });
  el.filter.addEventListener('input', applyFilter);
  el.pause.addEventListener('click', togglePause);
  el.clear.addEventListener('click', clearView);
  el.curl.addEventListener('click', copyCurl);
  el.replay.addEventListener('click', openReplay);
  el.form.addEventListener('submit', sendReplay);
  el.rCancel.addEventListener('click', () => el.dialog.close());
  el.rEditBinary.addEventListener('click', () => {
    el.rBody.disabled = false;
    el.rBody.value = '';
    el.rBodyNote.textContent = '(replaces the binary body; sent as UTF-8)';
    el.rEditBinary.hidden = true;
    el.rBody.focus();
  });
  el.resizer.addEventListener('pointerdown', startResize);
  el.toast.addEventListener('click', () => {
    el.toast.hidden = true;
  });

  updateCount();
  connect();
  loadInfo();
})();
