'use strict';
// Browser end-to-end test: headless Chromium → the real pontivex binary in local HTTPS mode →
// the upstream app in upstream.js. Usage: node e2e.js PONTIVEX_BINARY OUTPUT_DIR
//
// pontivex runs in a private mount namespace with a temporary copy of /etc/hosts bound over
// the real one, so the line it adds never reaches this machine's /etc/hosts. Chromium resolves
// app.test through --host-resolver-rules and accepts the self-signed certificate.

const fs = require('node:fs');
const http2 = require('node:http2');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const puppeteer = require('puppeteer-core');
const { failures, check, until, freePort, startInNamespace, runCleanups, runMain } = require('./helpers');
const { startUpstream, startOther, EVENT_GAP_MS } = require('./upstream');

const DOMAIN = 'app.test';
const CHROMIUM = process.env.PONTIVEX_CHROMIUM || '/usr/bin/chromium';
const [binary, outDir] = process.argv.slice(2);
if (!binary || !outDir) {
  console.error('usage: node e2e.js PONTIVEX_BINARY OUTPUT_DIR');
  process.exit(2);
}

function tlsAccepts(port) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port, servername: DOMAIN, rejectUnauthorized: false, ALPNProtocols: ['h2'] });
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.once('secureConnect', () => done(socket.alpnProtocol === 'h2' ? 'h2' : socket.alpnProtocol || 'none'));
    socket.once('error', () => done(false));
    socket.setTimeout(1000, () => done(false));
  });
}

// One request over HTTP/2 straight to the program, for what a page cannot read (an opaque
// redirect's status and Location).
function h2Get(port, pathAndQuery) {
  return new Promise((resolve, reject) => {
    const client = http2.connect(`https://127.0.0.1:${port}`, { servername: DOMAIN, rejectUnauthorized: false });
    client.once('error', reject);
    const req = client.request({ ':method': 'GET', ':path': pathAndQuery, ':authority': `${DOMAIN}:${port}` });
    let headers;
    let body = '';
    req.on('response', (h) => (headers = h));
    req.setEncoding('utf8');
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      client.close();
      resolve({ headers, body });
    });
    req.on('error', reject);
    req.end();
  });
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pontivex-browser-'));
  const cleanups = [];
  const globalTimer = setTimeout(() => {
    console.error('FAIL the whole test took longer than 200 s');
    process.exit(1);
  }, 200000);

  try {
    const other = await startOther();
    cleanups.push(() => other.close());
    const upstream = await startUpstream({ otherPort: other.port });
    cleanups.push(() => upstream.close());

    // The program, in its own mount namespace over a copy of /etc/hosts.
    const hostsCopy = path.join(work, 'hosts');
    fs.copyFileSync('/etc/hosts', hostsCopy);
    const realHostsBefore = fs.readFileSync('/etc/hosts', 'utf8');
    const port = await freePort();
    const logPath = path.join(outDir, 'pontivex.log');
    const program = startInNamespace(binary, ['-local', DOMAIN, '-local-port', String(port), '-route', `/:${upstream.port}`], hostsCopy, logPath);
    cleanups.push(() => program.kill());
    const { printed } = program;
    await until(
      'pontivex to accept TLS',
      async () => {
        if (program.exited()) throw new Error(`pontivex exited early (${JSON.stringify(program.exited())}):\n${printed()}`);
        return tlsAccepts(port);
      },
      20000,
    );
    check('hosts line added inside the namespace only', fs.readFileSync(hostsCopy, 'utf8').includes(`127.0.0.1 ${DOMAIN}`) &&
      fs.readFileSync('/etc/hosts', 'utf8') === realHostsBefore, fs.readFileSync(hostsCopy, 'utf8'));
    const origin = `https://${DOMAIN}:${port}`;
    console.log(`pontivex on ${origin} → upstream 127.0.0.1:${upstream.port}; other server 127.0.0.1:${other.port}`);

    // What an open redirect looks like on the wire: the upstream's 302, Location untouched.
    const secretUrl = `http://127.0.0.1:${other.port}/secret`;
    const direct = await h2Get(port, `/redirect?to=${encodeURIComponent(secretUrl)}`);
    check('open redirect: the program answers 302 with the foreign Location unchanged',
      direct.headers[':status'] === 302 && direct.headers.location === secretUrl && !direct.body.includes('secret'),
      JSON.stringify({ status: direct.headers[':status'], location: direct.headers.location, body: direct.body }));

    // Chromium.
    const userDataDir = path.join(work, 'chromium-profile');
    fs.mkdirSync(userDataDir);
    const browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      userDataDir,
      acceptInsecureCerts: true,
      args: [
        '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--ignore-certificate-errors',
        `--host-resolver-rules=MAP ${DOMAIN} 127.0.0.1`, '--window-size=1000,700',
      ],
    });
    cleanups.push(() => browser.close());
    const page = await browser.newPage();
    await page.setViewport({ width: 1000, height: 700 });
    // Every response Chromium got (redirect hops included). Requests are not counted: for a
    // redirect:'manual' fetch Chromium announces the next hop over DevTools before it stops.
    const answered = [];
    page.on('response', (r) => answered.push(r.url()));
    const consoleLines = [];
    page.on('console', (m) => consoleLines.push(m.text()));
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    const wsHandshakes = [];
    cdp.on('Network.webSocketHandshakeResponseReceived', (e) => wsHandshakes.push(e.response.status));

    // The page runs its own checks and writes their outcome into its table.
    const first = await page.goto(`${origin}/`, { waitUntil: 'load', timeout: 30000 });
    check('page loads through the program', first.status() === 200, String(first.status()));
    await page.waitForSelector('body[data-done="1"]', { timeout: 90000 });
    const results = await page.evaluate(() => window.__results);
    const text = (sel) => page.$eval(sel, (e) => e.textContent);
    console.log('page results:', JSON.stringify(results));

    check('Chromium negotiated HTTP/2', results.protocol === 'h2', results.protocol);

    // 1. WebSocket echo, small and 1 MiB, text and binary.
    check('page shows "ws ok"', (await text('#ws')) === 'ws ok', await text('#ws'));
    const sizes = upstream.seen.wsMessages.map((m) => m.length);
    check('upstream got each message whole', JSON.stringify(sizes) === JSON.stringify([18, 1 << 20, 1 << 20, 11]), JSON.stringify(sizes));
    check('upstream saw no broken frames', upstream.seen.wsErrors.length === 0, upstream.seen.wsErrors.join('; '));
    check('WebSocket closed cleanly', results.wsClose === 1000, String(results.wsClose));
    console.log(`WebSocket handshake status in Chromium: ${wsHandshakes.join(',')} (${wsHandshakes[0] === 200 ? 'HTTP/2 extended CONNECT' : 'HTTP/1.1 Upgrade'})`);

    // 2. Event stream: both events arrive live, apart by about the upstream's gap.
    const sse = results.sse || { arrivals: [] };
    check('page shows "sse ok"', (await text('#sse')).startsWith('sse ok'), await text('#sse'));
    const [a, b] = sse.arrivals;
    check('events arrive in order, once each', sse.arrivals.length === 2 && a.data === 'first' && b.data === 'second' && a.id === '1' && b.id === '2',
      JSON.stringify(sse.arrivals));
    if (a && b) {
      check(`events arrive apart, not together (gap ${(b.at - a.at).toFixed(0)} ms, upstream wrote them ${EVENT_GAP_MS} ms apart)`,
        b.at - a.at >= EVENT_GAP_MS / 2, JSON.stringify(sse));
      check('the first event arrives soon after the stream opens', a.at - sse.openAt < EVENT_GAP_MS * 5, JSON.stringify(sse));
    }
    const streams = upstream.seen.eventStreams;
    check('one event stream, no reconnect, no error in the page', streams.length === 1 && sse.errors === 0,
      JSON.stringify({ streams, errors: sse.errors }));
    // The page closed its EventSource after the second event; the upstream's stream was still
    // open then, so both arrived before it ended.
    await until('the upstream to see the event stream closed', () => streams[0] && streams[0].closedAt !== null, 10000)
      .catch((e) => check('closing the EventSource reaches the upstream', false, e.message));
    if (streams[0]) {
      check('the upstream wrote both events before its stream was closed',
        streams[0].writes.length === 2 && streams[0].closedAt >= streams[0].writes[1], JSON.stringify(streams[0]));
    }

    // 4. Open redirect: the browser gets the 302 itself; the other server is never asked.
    check('page shows the redirect was not followed', (await text('#redirect')).startsWith('redirect not followed'), await text('#redirect'));
    check('fetch(redirect:manual) sees an opaque redirect', results.redirect && results.redirect.type === 'opaqueredirect' && results.redirect.status === 0,
      JSON.stringify(results.redirect));
    check('the upstream answered the redirect requests',
      upstream.seen.requests.filter((r) => r.url.startsWith('/redirect?')).length === 2,
      JSON.stringify(upstream.seen.requests.map((r) => r.url)));

    await page.screenshot({ path: path.join(outDir, 'checks.png') });

    // 3. Login: form POST → 302 /home with Set-Cookie → the browser follows and sends the cookie.
    const [loginNav] = await Promise.all([page.waitForNavigation({ timeout: 20000 }), page.click('#login')]);
    check('login lands on /home', page.url() === `${origin}/home`, page.url());
    check('/home is a 200 after the redirect', loginNav && loginNav.status() === 200 && loginNav.request().redirectChain().length === 1,
      loginNav && `${loginNav.status()} chain=${loginNav.request().redirectChain().map((r) => r.url())}`);
    check('the upstream got the form body', upstream.seen.logins.length === 1 && upstream.seen.logins[0].body === 'user=alice' &&
      upstream.seen.logins[0].contentType === 'application/x-www-form-urlencoded', JSON.stringify(upstream.seen.logins));
    check('the cookie set by the redirect came back to the upstream', (await text('#cookie')) === 'session=abc', await text('#cookie'));
    check('the cookie stayed HttpOnly', (await text('#script-cookie')) === '""', await text('#script-cookie'));

    // An absolute redirect to the upstream's own origin lands on the domain, not the upstream.
    const [bounceNav] = await Promise.all([page.waitForNavigation({ timeout: 20000 }), page.click('#bounce')]);
    check('redirect to http://localhost:UPSTREAM/home lands on the domain', page.url() === `${origin}/home`, page.url());
    check('…through one redirect, with the cookie still sent', bounceNav && bounceNav.status() === 200 &&
      bounceNav.request().redirectChain().length === 1 && (await text('#cookie')) === 'session=abc',
      bounceNav && `${bounceNav.status()} chain=${bounceNav.request().redirectChain().map((r) => r.url())}`);

    // An upload the app refuses before reading it: over HTTP/2 the answer still reaches the
    // page, twice in a row, while the page is still sending its 5 MiB.
    const refused = await page.evaluate(async () => {
      const out = [];
      for (let i = 0; i < 2; i++) {
        try {
          const r = await fetch('/refuse-upload', { method: 'POST', body: new Uint8Array(5 << 20) });
          out.push(`${r.status} ${(await r.text()).trim()}`);
        } catch (e) {
          out.push(`failed: ${e.message}`);
        }
      }
      return out;
    });
    check('an upload refused at once gets its 413 every time', JSON.stringify(refused) === JSON.stringify(['413 too big!', '413 too big!']),
      JSON.stringify(refused));

    await page.screenshot({ path: path.join(outDir, 'final.png') });

    // Chromium itself only ever talked to the domain; the other server was never reached.
    const elsewhere = answered.filter((u) => !u.startsWith(`${origin}/`));
    check('Chromium got no response from outside the domain', elsewhere.length === 0, JSON.stringify(elsewhere));
    check('the other server received no request', other.state.hits.length === 0, JSON.stringify(other.state.hits));
    if (consoleLines.length) console.log('page console:', consoleLines.join(' | '));

    await browser.close();
    cleanups.pop();

    // Interrupt: the program exits 0 and takes its hosts line back out.
    await program.interrupt();
    check('pontivex removed its hosts line', !fs.readFileSync(hostsCopy, 'utf8').includes(DOMAIN), fs.readFileSync(hostsCopy, 'utf8'));
    console.log(`screenshots: ${path.join(outDir, 'checks.png')} ${path.join(outDir, 'final.png')}; program log: ${logPath}`);
    if (failures.length) console.log(`--- pontivex output ---\n${printed()}`);
  } finally {
    await runCleanups(cleanups);
    fs.rmSync(work, { recursive: true, force: true });
    clearTimeout(globalTimer);
  }
}

runMain(main, 'all browser checks passed');
