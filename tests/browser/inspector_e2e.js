'use strict';
// Browser test of the inspector page: the real pontivex in local HTTPS mode in front of an
// upstream started here, a few exchanges made through it, then headless Chromium on the
// inspector port. Usage: node inspector_e2e.js PONTIVEX_BINARY OUTPUT_DIR
//
// As in e2e.js, pontivex runs in a private mount namespace over a temporary copy of /etc/hosts,
// so its hosts line never reaches this machine's. All traffic stays on 127.0.0.1.

const { execFile } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const zlib = require('node:zlib');
const puppeteer = require('puppeteer-core');
const { failures, check, until, freePort, startInNamespace, runCleanups, runMain } = require('./helpers');

const DOMAIN = 'app.test';
const CHROMIUM = process.env.PONTIVEX_CHROMIUM || '/usr/bin/chromium';
// Just under 1 MiB: 200 such events fit the program's 256 MiB history whole, so all of them
// are replayed to a newly opened page.
const BIG_BODY_BYTES = 1000000;
const BIG_EXCHANGES = 200;
const [binary, outDir] = process.argv.slice(2);
if (!binary || !outDir) {
  console.error('usage: node inspector_e2e.js PONTIVEX_BINARY OUTPUT_DIR');
  process.exit(2);
}

function tlsAccepts(port) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port, servername: DOMAIN, rejectUnauthorized: false });
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.once('secureConnect', () => done(true));
    socket.once('error', () => done(false));
    socket.setTimeout(1000, () => done(false));
  });
}

function httpGet(port, pathAndQuery) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: pathAndQuery, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', () => resolve(null));
    req.setTimeout(2000, () => req.destroy());
  });
}

// A small RGB PNG with a gradient, built here so the test needs no image file.
function makePng(width, height) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(zlib.crc32(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // truecolour
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      raw[row + 1 + x * 3] = Math.round((255 * x) / width);
      raw[row + 2 + x * 3] = Math.round((255 * y) / height);
      raw[row + 3 + x * 3] = 180;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const JSON_DOC = { name: 'pontivex', items: [1, 2, 3], nested: { ok: true, note: 'hello', nothing: null } };
const PNG = makePng(48, 32);
const BINARY = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
const BIG = Buffer.alloc(BIG_BODY_BYTES, 0x61);

// The upstream: JSON, an image, an echo of what it received, gzip-encoded JSON, any status
// and a large body.
function startUpstream() {
  const seen = { echo: [] };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = req.url.split('?')[0];
      if (url === '/api/data') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(JSON_DOC));
      } else if (url === '/img.png') {
        res.writeHead(200, { 'Content-Type': 'image/png' });
        res.end(PNG);
      } else if (url === '/echo') {
        seen.echo.push({ method: req.method, headers: req.headers, body: body.toString('utf8'), bytes: body });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ method: req.method, headers: req.headers }));
      } else if (url.startsWith('/status/')) {
        const status = Number(url.slice('/status/'.length));
        res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', ...(status === 302 ? { Location: '/api/data' } : {}) });
        res.end(`status ${status}\n`);
      } else if (url === '/gz') {
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip' });
        res.end(zlib.gzipSync(JSON.stringify(JSON_DOC)));
      } else if (url === '/big') {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        res.end(BIG);
      } else {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not here\n');
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        port: server.address().port,
        seen,
        close: () => new Promise((r) => {
          server.closeAllConnections();
          server.close(r);
        }),
      }),
    );
  });
}

// One request through the program, as a client of https://app.test would make it.
function through(port, method, pathAndQuery, headers = {}, body = null) {
  return new Promise((resolve, reject) => {
    const req = https.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path: pathAndQuery,
        servername: DOMAIN,
        rejectUnauthorized: false,
        agent: false,
        headers: { Host: `${DOMAIN}:${port}`, ...headers },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

function run(file, args, timeoutMs) {
  return new Promise((resolve) => {
    execFile(file, args, { timeout: timeoutMs }, (error, stdout, stderr) => resolve({ error, stdout, stderr }));
  });
}

const rowCount = (page) => page.$$eval('#rows tr', (rows) => rows.length);
const visiblePaths = (page) => page.$$eval('#rows tr:not([hidden]) .c-path', (cells) => cells.map((c) => c.textContent));

async function openRow(page, pathText) {
  const rows = await page.$$('#rows tr');
  for (const row of rows) {
    if ((await row.$eval('.c-path', (c) => c.textContent)) === pathText) {
      // Centred first, so the sticky column headers cannot take the click.
      await row.evaluate((r) => r.scrollIntoView({ block: 'center' }));
      await row.click();
      await page.waitForFunction((p) => document.getElementById('d-path').textContent === p, { timeout: 5000 }, pathText);
      return;
    }
  }
  throw new Error(`no row for ${pathText}`);
}

// Makes the page's response bodies readable only chunk by chunk, as in browsers whose fetch
// bodies are not byte streams.
function withoutByteStreams(page) {
  return page.evaluateOnNewDocument(() => {
    const getReader = ReadableStream.prototype.getReader;
    ReadableStream.prototype.getReader = function (options) {
      if (options && options.mode === 'byob') throw new TypeError('no byte streams here');
      return getReader.call(this, options);
    };
  });
}

async function launchBrowser(userDataDir) {
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir,
    args: [
      '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--window-size=1280,800',
    ],
  });
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pontivex-inspector-'));
  const cleanups = [];
  const globalTimer = setTimeout(() => {
    console.error('FAIL the whole test took longer than 240 s');
    process.exit(1);
  }, 240000);

  try {
    const upstream = await startUpstream();
    cleanups.push(() => upstream.close());

    const hostsCopy = path.join(work, 'hosts');
    fs.copyFileSync('/etc/hosts', hostsCopy);
    const port = await freePort();
    const inspectorPort = await freePort();
    const logPath = path.join(outDir, 'pontivex-inspector.log');
    const program = startInNamespace(binary, ['-local', DOMAIN, '-local-port', String(port), '-port', String(upstream.port),
      '-inspector-port', String(inspectorPort)], hostsCopy, logPath);
    cleanups.push(() => program.kill());
    const { printed } = program;
    const running = () => {
      if (program.exited()) throw new Error(`pontivex exited early (${JSON.stringify(program.exited())}):\n${printed()}`);
    };
    await until('pontivex to accept TLS', async () => running() || tlsAccepts(port), 20000);
    const info = await until('the inspector to answer /api/info', async () => {
      running();
      const res = await httpGet(inspectorPort, '/api/info');
      return res && res.status === 200 ? JSON.parse(res.body) : null;
    }, 20000);
    console.log(`pontivex on https://${DOMAIN}:${port} → upstream 127.0.0.1:${upstream.port}; inspector 127.0.0.1:${inspectorPort}`);
    console.log(`/api/info: ${JSON.stringify(info)}`);
    const routeTarget = info.routes && info.routes[0] ? info.routes[0].target : '';

    const index = await httpGet(inspectorPort, '/');
    check('the page is served with its Content-Security-Policy', index.status === 200 &&
      /script-src 'self'/.test(index.headers['content-security-policy'] || ''), JSON.stringify(index.headers));
    check('the replay token is filled in', !index.body.includes('{{REPLAY_TOKEN}}') &&
      /<meta name="replay-token" content="[^"]+">/.test(index.body));

    // Three exchanges before the page opens: they reach it as retained events.
    const echoBody = '{"msg":"it\'s here"}';
    await through(port, 'GET', '/api/data', { Accept: 'application/json' });
    await through(port, 'GET', '/img.png');
    await through(port, 'POST', '/echo', { 'Content-Type': 'application/json', 'X-Test': 'one' }, echoBody);

    const userDataDir = path.join(work, 'chromium-profile');
    fs.mkdirSync(userDataDir);
    const browser = await launchBrowser(userDataDir);
    cleanups.push(() => browser.close());
    const origin = `http://127.0.0.1:${inspectorPort}`;
    await browser.defaultBrowserContext().overridePermissions(origin, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    const pageProblems = [];
    page.on('console', (m) => {
      if (m.type() === 'error' || /Content Security Policy/i.test(m.text())) pageProblems.push(m.text());
    });
    page.on('pageerror', (e) => pageProblems.push(e.message));
    const outside = [];
    page.on('request', (r) => {
      if (!r.url().startsWith(`${origin}/`) && !r.url().startsWith('blob:') && !r.url().startsWith('data:')) outside.push(r.url());
    });

    const nav = await page.goto(`${origin}/`, { waitUntil: 'load', timeout: 30000 });
    check('the page loads', nav.status() === 200, String(nav.status()));
    await page.waitForFunction(() => document.querySelectorAll('#rows tr').length === 3, { timeout: 15000 });
    const rows = await page.$$eval('#rows tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    console.log('rows:', JSON.stringify(rows));
    check('three exchanges, newest first', JSON.stringify(rows.map((r) => r[2])) === JSON.stringify(['/echo', '/img.png', '/api/data']),
      JSON.stringify(rows));
    const expectedCells = [
      ['/echo', 'POST', '200', `${Buffer.byteLength(echoBody)} B`],
      ['/img.png', 'GET', '200', `${(PNG.length / 1024).toFixed(1)} KiB`],
      ['/api/data', 'GET', '200', `${JSON.stringify(JSON_DOC).length} B`],
    ];
    for (const [p, method, status, resSize] of expectedCells) {
      const row = rows.find((r) => r[2] === p) || [];
      const sizeCell = p === '/echo' ? row[6] : row[7];
      check(`row ${p}: method, status, time, target and size`, row[1] === method && row[3] === status &&
        /^\d\d:\d\d:\d\d$/.test(row[0]) && /^\d+ ms$/.test(row[4]) && row[5] === routeTarget && sizeCell === resSize,
        JSON.stringify({ row, resSize, routeTarget }));
    }
    check('status 2xx is drawn green', await page.$eval('#rows tr .c-status', (td) => td.classList.contains('s2')));
    await page.screenshot({ path: path.join(outDir, 'inspector-list.png') });

    // JSON: pretty-printed as a tree, and as indented text under "Raw".
    await openRow(page, '/api/data');
    await page.waitForSelector('#res-body .json .jkey', { timeout: 5000 });
    const tree = await page.$eval('#res-body .json', (e) => e.innerText);
    check('the JSON body shows its keys and nested values', ['"name"', '"pontivex"', '"items"', '"nested"', '"note"', '"hello"', 'null', 'true']
      .every((s) => tree.includes(s)), tree);
    check('the JSON body is laid out over several lines', tree.split('\n').length >= 10, tree);
    const jsonInfo = await page.$eval('#res-body-info', (e) => e.textContent);
    check('the body shows its size and content type', jsonInfo.includes(`${JSON.stringify(JSON_DOC).length} B`) &&
      jsonInfo.includes('application/json'), jsonInfo);
    await page.screenshot({ path: path.join(outDir, 'inspector-json.png') });
    await page.click('#res-body .json-bar .tab:nth-child(2)');
    const raw = await page.$eval('#res-body .json-raw', (e) => e.textContent);
    check('"Raw" shows the JSON indented', raw === JSON.stringify(JSON_DOC, null, 2), raw);

    // Image: decoded into a blob: URL the browser can draw.
    await openRow(page, '/img.png');
    const natural = await page.waitForFunction(() => {
      const img = document.querySelector('#res-body img');
      return img && img.complete && img.naturalWidth > 0 ? [img.naturalWidth, img.naturalHeight, img.src] : null;
    }, { timeout: 5000 }).then((h) => h.jsonValue());
    check('the image is shown at its own size from a blob: URL', natural[0] === 48 && natural[1] === 32 &&
      natural[2].startsWith('blob:'), JSON.stringify(natural));
    await page.screenshot({ path: path.join(outDir, 'inspector-image.png') });

    // Filter: path, method, status range, header names and values.
    const filterCases = [
      ['png', ['/img.png']],
      ['post', ['/echo']],
      ['2XX', ['/echo', '/img.png', '/api/data']],
      ['4xx', []],
      ['x-test', ['/echo']],
      ['image/png', ['/img.png']],
      ['', ['/echo', '/img.png', '/api/data']],
    ];
    for (const [query, expected] of filterCases) {
      await page.$eval('#filter', (input, q) => {
        input.value = q;
        input.dispatchEvent(new Event('input'));
      }, query);
      const shown = await visiblePaths(page);
      check(`filter "${query}"`, JSON.stringify(shown) === JSON.stringify(expected), JSON.stringify(shown));
    }

    // Replay the echo with one more header: the upstream receives it, and the replayed
    // exchange arrives in the list by itself.
    await openRow(page, '/echo');
    await page.click('#replay');
    await page.waitForSelector('#replay-dialog[open]', { timeout: 5000 });
    const prefilled = await page.$eval('#r-headers', (t) => t.value);
    check('the editor starts with the request headers, without Host and Content-Length',
      /^X-Test: one$/im.test(prefilled) && !/^(host|content-length):/im.test(prefilled), prefilled);
    check('the editor starts with the request body', (await page.$eval('#r-body', (t) => t.value)) === echoBody);
    await page.focus('#r-headers');
    await page.keyboard.down('Control');
    await page.keyboard.press('End');
    await page.keyboard.up('Control');
    await page.keyboard.type('\nX-Replayed: yes');
    await page.screenshot({ path: path.join(outDir, 'inspector-replay.png') });
    const echoesBefore = upstream.seen.echo.length;
    await page.click('#r-send');
    await until('the upstream to receive the replay', () => upstream.seen.echo.length > echoesBefore, 10000)
      .catch((e) => check('the replay reaches the upstream', false, e.message));
    const replayed = upstream.seen.echo[echoesBefore] || { headers: {} };
    check('the replay carries the added header, the original ones and the body', replayed.headers['x-replayed'] === 'yes' &&
      replayed.headers['x-test'] === 'one' && replayed.method === 'POST' && replayed.body === echoBody, JSON.stringify(replayed));
    await page.waitForFunction(() => document.querySelectorAll('#rows tr').length === 4, { timeout: 10000 })
      .then(() => check('the replayed exchange appears as a fourth row', true))
      .catch((e) => check('the replayed exchange appears as a fourth row', false, e.message));
    const toastText = await page.waitForFunction(() => {
      const t = document.getElementById('toast');
      return !t.hidden && t.textContent.includes('200') ? t.textContent : null;
    }, { timeout: 5000 }).then((h) => h.jsonValue(), () => '');
    check('the replay\'s outcome is shown', toastText.includes('200'), toastText);
    check('the editor closed after sending', !(await page.$eval('#replay-dialog', (d) => d.open)));

    // Copy as curl: the command, run by a shell, sends the same request again.
    await openRow(page, '/echo');
    await page.click('#curl');
    const command = await page.$eval('#curl-text', (e) => e.textContent);
    console.log(`curl command:\n${command}`);
    const base = info.public_url || routeTarget;
    check('the curl command names the URL, method, header and body', command.includes(`'${base.replace(/\/$/, '')}/echo'`) &&
      command.includes("-X 'POST'") && command.includes("-H 'X-Test: one'") && command.includes('--data-binary') &&
      !/-H '(host|content-length|connection):/i.test(command), command);
    if (fs.existsSync('/usr/bin/curl') || fs.existsSync('/usr/local/bin/curl')) {
      const echoesBeforeCurl = upstream.seen.echo.length;
      // The domain resolved to 127.0.0.1 and the self-signed certificate accepted: what is
      // tested is the command's quoting and content.
      const viaProgram = `--resolve '${DOMAIN}:${port}:127.0.0.1' -k -s -o /dev/null`;
      const result = await run('bash', ['-c', `${command} ${viaProgram}`], 15000);
      const got = upstream.seen.echo[echoesBeforeCurl];
      check('the curl command, run by bash, sends the same body and headers', !result.error && got && got.body === echoBody &&
        got.method === 'POST' && got.headers['x-test'] === 'one', JSON.stringify({ error: result.error && result.error.message, stderr: result.stderr, got }));
      await page.waitForFunction(() => document.querySelectorAll('#rows tr').length === 5, { timeout: 5000 }).catch(() => {});
    } else {
      console.log('note: curl is not installed; the copied command was not run');
    }

    // Export HAR: the link downloads /api/har, which holds every retained exchange.
    check('"Export HAR" links to /api/har', (await page.$eval('#har', (a) => a.getAttribute('href'))) === '/api/har');
    const har = await page.evaluate(async () => {
      const res = await fetch('/api/har');
      return { status: res.status, disposition: res.headers.get('content-disposition'), body: await res.json() };
    });
    check('the HAR is version 1.2 with at least four entries', har.status === 200 && har.body.log && har.body.log.version === '1.2' &&
      har.body.log.entries.length >= 4, JSON.stringify({ status: har.status, version: har.body.log && har.body.log.version,
      entries: har.body.log && har.body.log.entries.length }));

    // A binary request body: hex in the detail, left out of the curl command with a note, and
    // replayed byte for byte when not edited.
    await through(port, 'POST', '/echo?binary', { 'Content-Type': 'application/octet-stream' }, BINARY);
    await page.waitForFunction(() => document.querySelector('#rows tr .c-path').textContent === '/echo?binary', { timeout: 10000 });
    await openRow(page, '/echo?binary');
    const reqHex = await page.$eval('#req-body pre.hex', (p) => p.textContent.split('\n'));
    check('a binary request body shows as hex with offsets and ASCII', reqHex.length === 16 &&
      reqHex[0] === '00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  ................' &&
      reqHex[4] === '00000040  40 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f  @ABCDEFGHIJKLMNO', reqHex.slice(0, 5).join('\n'));
    await page.click('#curl');
    const binaryCurl = await page.$eval('#curl-text', (e) => e.textContent);
    check('curl for a binary body: a note instead of --data-binary', binaryCurl.startsWith('# The request body (256 B) is binary') &&
      !binaryCurl.includes('--data-binary'), binaryCurl);
    await page.click('#replay');
    await page.waitForSelector('#replay-dialog[open]', { timeout: 5000 });
    check('the editor says the binary body is kept', (await page.$eval('#r-body-note', (e) => e.textContent)).includes('binary') &&
      (await page.$eval('#r-body', (t) => t.disabled)));
    const echoesBeforeBinary = upstream.seen.echo.length;
    await page.click('#r-send');
    await until('the binary replay to reach the upstream', () => upstream.seen.echo.length > echoesBeforeBinary, 10000)
      .catch(() => {});
    const binaryReplay = upstream.seen.echo[echoesBeforeBinary];
    check('the replayed binary body arrives unchanged', binaryReplay && binaryReplay.bytes.equals(BINARY),
      binaryReplay && binaryReplay.bytes.toString('hex'));
    await page.waitForFunction((n) => document.querySelectorAll('#rows tr').length === n, { timeout: 5000 },
      (await rowCount(page)) + 1).catch(() => {});

    // Pause holds new exchanges back and counts them; resume lists them.
    const beforePause = await rowCount(page);
    await page.click('#pause');
    await through(port, 'GET', '/api/data?while=paused');
    await page.waitForFunction(() => document.getElementById('pause').textContent.includes('1 new'), { timeout: 10000 })
      .catch(() => {});
    check('while paused, the new exchange is counted but not listed', (await page.$eval('#pause', (b) => b.textContent)) === 'Resume (1 new)' &&
      (await rowCount(page)) === beforePause, await page.$eval('#pause', (b) => b.textContent));
    await page.click('#pause');
    await page.waitForFunction((n) => document.querySelectorAll('#rows tr').length === n + 1, { timeout: 5000 }, beforePause)
      .catch(() => {});
    check('on resume the held exchange is listed on top', (await page.$eval('#rows tr .c-path', (c) => c.textContent)) === '/api/data?while=paused');

    // Clear empties the list only: the next exchange still arrives.
    await page.click('#clear');
    check('clear empties the list', (await rowCount(page)) === 0);
    // Asked for by the client, gzip passes through the program as the upstream sent it.
    await through(port, 'GET', '/gz', { 'Accept-Encoding': 'gzip' });
    await page.waitForFunction(() => document.querySelectorAll('#rows tr').length === 1, { timeout: 5000 }).catch(() => {});
    check('after clear, new exchanges are listed again', JSON.stringify(await visiblePaths(page)) === '["/gz"]',
      JSON.stringify(await visiblePaths(page)));

    // A gzip-encoded body is said to be compressed, and shown decoded.
    await openRow(page, '/gz');
    await page.waitForSelector('#res-body .json .jkey', { timeout: 5000 }).catch(() => {});
    const gzText = await page.$eval('#res-body', (e) => e.innerText);
    check('a gzip body is marked compressed and shown as its JSON', gzText.includes('compressed (gzip)') &&
      gzText.includes('"pontivex"'), gzText);

    // Status colours, as on the console: 2xx green, 3xx cyan, 4xx yellow, 5xx red.
    const statusCases = [['/status/201', 's2'], ['/status/302', 's3'], ['/status/404', 's4'], ['/status/503', 's5']];
    for (const [p] of statusCases) await through(port, p.endsWith('201') ? 'POST' : 'GET', p, {}, p.endsWith('201') ? 'name=demo' : null);
    await through(port, 'GET', '/api/data?page=2', { Accept: 'application/json' });
    await page.waitForFunction((n) => document.querySelectorAll('#rows tr').length === n, { timeout: 10000 }, statusCases.length + 2)
      .catch(() => {});
    const colours = await page.$$eval('#rows tr', (trs) => trs.map((tr) => [tr.querySelector('.c-path').textContent,
      tr.querySelector('.c-status').className]));
    for (const [p, cls] of statusCases) {
      const row = colours.find(([q]) => q === p);
      check(`status of ${p} is coloured ${cls}`, row && row[1].split(' ').includes(cls), JSON.stringify(row));
    }
    await openRow(page, '/api/data?page=2');
    await page.waitForSelector('#res-body .json .jkey', { timeout: 5000 }).catch(() => {});
    if (await page.$eval('#toast', (t) => !t.hidden)) await page.click('#toast');
    await page.screenshot({ path: path.join(outDir, 'inspector-overview.png') });

    check('the page made no request outside its origin', outside.length === 0, JSON.stringify(outside));
    check('no script error or policy violation in the page', pageProblems.length === 0, pageProblems.join(' | '));
    await page.close();

    // First paint with the history full of large events.
    const started = Date.now();
    for (let i = 0; i < BIG_EXCHANGES; i += 8) {
      const batch = [];
      for (let j = i; j < Math.min(i + 8, BIG_EXCHANGES); j++) batch.push(through(port, 'GET', `/big?n=${j}`));
      const results = await Promise.all(batch);
      if (results.some((r) => r.status !== 200 || r.body.length !== BIG_BODY_BYTES)) throw new Error('a large exchange failed');
    }
    console.log(`${BIG_EXCHANGES} exchanges of ${BIG_BODY_BYTES} bytes made in ${Date.now() - started} ms`);
    const big = await browser.newPage();
    await big.setViewport({ width: 1280, height: 800 });
    // Timed inside the page, as rows are added: while the page is busy reading, DevTools
    // requests wait their turn, so polling from here would time the wait instead.
    await big.evaluateOnNewDocument((all) => {
      window.rowsAt = {};
      document.addEventListener('DOMContentLoaded', () => {
        const rows = document.getElementById('rows');
        new MutationObserver(() => {
          const n = rows.childElementCount;
          if (n >= 1 && !window.rowsAt.first) window.rowsAt.first = performance.now();
          if (n >= all && !window.rowsAt.all) window.rowsAt.all = performance.now();
        }).observe(rows, { childList: true });
      });
    }, BIG_EXCHANGES);
    await big.goto(`${origin}/`, { waitUntil: 'domcontentloaded', timeout: 30000 });
    // performance.now() counts from the start of the navigation.
    const { first: firstRowAt, all: allRowsAt } = await big.waitForFunction(() => window.rowsAt.all && window.rowsAt,
      { timeout: 30000 }).then((h) => h.jsonValue());
    // Reported, not asserted: how fast depends on the machine (and on the sanitizers the program
    // may be built with), and a timed check would only flake. The figures go in the benchmarks'
    // reports; this test holds what must be true however long it takes.
    const firstPaintAt = await big.evaluate(() =>
      (performance.getEntriesByName('first-contentful-paint')[0] || { startTime: NaN }).startTime);
    console.log(`${BIG_EXCHANGES} retained events of ${BIG_BODY_BYTES}-byte bodies: first paint ${firstPaintAt.toFixed(0)} ms, ` +
      `first row ${firstRowAt.toFixed(0)} ms, all ${BIG_EXCHANGES} rows ${allRowsAt.toFixed(0)} ms after navigation start`);
    check(`all ${BIG_EXCHANGES} retained exchanges are listed`, (await rowCount(big)) === BIG_EXCHANGES, String(await rowCount(big)));
    const bigCell = await big.$eval('#rows tr .c-size:last-child', (c) => c.textContent);
    check('a large body\'s size is read from its Base64 length', bigCell === `${Math.round(BIG_BODY_BYTES / 1024)} KiB`, bigCell);
    // Opening one decodes it on demand: an octet stream shows as hex, the first 64 KiB only.
    await openRow(big, '/big?n=199');
    const hexLines = await big.$eval('#res-body pre.hex', (p) => p.textContent.split('\n'));
    check('a binary body shows as hex, 64 KiB at first, with a control for the rest', hexLines.length === 4096 &&
      hexLines[0] === `00000000  ${'61 '.repeat(8)} ${'61 '.repeat(8)} ${'a'.repeat(16)}` &&
      (await big.$('#res-body .show-all')) !== null, hexLines[0]);
    await big.screenshot({ path: path.join(outDir, 'inspector-large.png') });
    await big.close();

    // The event stream's other shapes, served in place of the program's: a comment, CRLF line
    // ends, an event split over two data lines, non-ASCII text, a header value that spells a
    // body key, and a repeated request id. The stream then ends; the reconnect sends the same
    // events again plus one more, and only that one is added.
    const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
    const tricky = {
      duration_ms: 5, headers: { 'X-Note': ['say "res_body":"no" and "req_body":"no"'] }, method: 'PUT', path: '/café?q=ü',
      remote_ip: '127.0.0.1', req_body: b64('héllo'), request_id: 'r1', res_body: b64('{"ok":true}'),
      res_headers: { 'Content-Type': ['application/json'] }, status_code: 201, timestamp: '2024-01-02T03:04:05.123456789+02:00',
    };
    const second = { ...tricky, headers: null, method: 'GET', path: '/second', req_body: null, res_body: '', status_code: 302,
      timestamp: '2024-01-02T03:04:06.5+02:00' };
    const third = { ...second, path: '/third', timestamp: '2024-01-02T03:04:07+02:00' };
    const secondJson = JSON.stringify(second);
    const cut = secondJson.indexOf(',"method"') + 1;
    const streamBody = `: hello\r\n\r\ndata: ${JSON.stringify(tricky)}\r\n\r\ndata:${secondJson.slice(0, cut)}\ndata: ${secondJson.slice(cut)}\n\n`;
    const shapes = await browser.newPage();
    await shapes.setViewport({ width: 1280, height: 800 });
    let served = 0;
    await shapes.setRequestInterception(true);
    shapes.on('request', (r) => {
      if (!r.url().endsWith('/api/events')) return r.continue();
      served++;
      return r.respond({ status: 200, contentType: 'text/event-stream',
        body: served === 1 ? streamBody : `${streamBody}data: ${JSON.stringify(third)}\n\n` });
    });
    await shapes.goto(`${origin}/`, { waitUntil: 'domcontentloaded', timeout: 30000 });
    await shapes.waitForFunction(() => document.querySelectorAll('#rows tr').length >= 3, { timeout: 15000 }).catch(() => {});
    const shapeRows = await shapes.$$eval('#rows tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    check('every stream shape is read, and a reconnect adds only what is new',
      JSON.stringify(shapeRows.map((r) => r.slice(0, 4))) === JSON.stringify([['03:04:07', 'GET', '/third', '302'],
        ['03:04:06', 'GET', '/second', '302'], ['03:04:05', 'PUT', '/café?q=ü', '201']]) && served >= 2,
      JSON.stringify({ served, shapeRows }));
    await openRow(shapes, '/café?q=ü');
    const note = await shapes.$eval('#req-headers', (e) => e.textContent);
    const reqText = await shapes.$eval('#req-body', (e) => e.textContent);
    const resTree = await shapes.$eval('#res-body', (e) => e.innerText);
    check('a header value that spells a body key stays whole, and each body is its own',
      note === 'X-Note: say "res_body":"no" and "req_body":"no"' && reqText === 'héllo' && resTree.includes('"ok": true'),
      JSON.stringify({ note, reqText, resTree }));
    await shapes.close();

    // The list keeps the newest thousand rows. The events, a few hundred bytes each, fill the
    // page's read buffer many times over, read either way.
    const manyBody = Array.from({ length: 1100 }, (_, i) => `data: ${JSON.stringify({ ...second, path: `/n/${i}`,
      timestamp: `2024-01-02T03:04:05.${String(i).padStart(4, '0')}+02:00` })}\n\n`).join('');
    for (const byteStreams of [true, false]) {
      const many = await browser.newPage();
      if (!byteStreams) await withoutByteStreams(many);
      await many.setRequestInterception(true);
      many.on('request', (r) => (r.url().endsWith('/api/events')
        ? r.respond({ status: 200, contentType: 'text/event-stream', body: manyBody }) : r.continue()));
      await many.goto(`${origin}/`, { waitUntil: 'domcontentloaded', timeout: 30000 });
      await many.waitForFunction(() => document.querySelector('#rows tr .c-path')?.textContent === '/n/1099', { timeout: 15000 })
        .catch(() => {});
      const kept = await many.$$eval('#rows tr .c-path', (cells) => [cells.length, cells[0].textContent, cells[cells.length - 1].textContent]);
      check(`at most 1000 rows, the oldest dropped (${byteStreams ? 'byte stream' : 'chunk by chunk'})`,
        JSON.stringify(kept) === JSON.stringify([1000, '/n/1099', '/n/100']), JSON.stringify(kept));
      await many.close();
    }

    // Where a response body cannot be read into the page's own buffers, the stream is read
    // chunk by chunk instead, to the same list.
    const plain = await browser.newPage();
    await withoutByteStreams(plain);
    await plain.goto(`${origin}/`, { waitUntil: 'domcontentloaded', timeout: 30000 });
    await plain.waitForFunction((n) => document.querySelectorAll('#rows tr').length === n, { timeout: 30000 }, BIG_EXCHANGES)
      .catch(() => {});
    check('without byte streams the same rows are listed', (await rowCount(plain)) === BIG_EXCHANGES, String(await rowCount(plain)));
    await openRow(plain, '/big?n=0');
    const plainHex = await plain.$eval('#res-body pre.hex', (p) => p.textContent.split('\n'));
    check('…and a body read that way decodes whole', plainHex.length === 4096 && plainHex.every((l) => l.endsWith('a'.repeat(16))),
      plainHex.find((l) => !l.endsWith('a'.repeat(16))));
    await plain.close();

    await browser.close();
    cleanups.pop();

    await program.interrupt();
    console.log(`screenshots in ${outDir}: inspector-list.png inspector-json.png inspector-image.png inspector-replay.png ` +
      'inspector-overview.png inspector-large.png');
    if (failures.length) console.log(`--- pontivex output ---\n${printed()}`);
  } finally {
    await runCleanups(cleanups);
    fs.rmSync(work, { recursive: true, force: true });
    clearTimeout(globalTimer);
  }
}

runMain(main, 'all inspector checks passed');
