'use strict';
// The upstream app the browser test puts behind pontivex: plain node:http on 127.0.0.1 with a
// hand-written WebSocket echo, an event stream that stays open, a login that answers with a
// redirect and a cookie, and an open-redirect endpoint. Everything it saw is kept in `seen`
// so the test can check what reached it through the program.

const http = require('node:http');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const EVENT_GAP_MS = 200;

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// One WebSocket frame from the server: FIN set, never masked.
function wsFrame(opcode, payload) {
  const len = payload.length;
  let head;
  if (len < 126) {
    head = Buffer.from([0x80 | opcode, len]);
  } else if (len < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(len, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  return Buffer.concat([head, payload]);
}

// Reads client frames (masked, possibly fragmented) and echoes each whole message back with
// its opcode. Ping is answered with pong; close with close.
function serveWebSocket(socket, head, seen) {
  let buf = Buffer.from(head || []);
  let fragments = [];
  let fragmentOpcode = 0;
  const fail = (why) => {
    seen.wsErrors.push(why);
    socket.destroy();
  };
  const parse = () => {
    for (;;) {
      if (buf.length < 2) return;
      const fin = (buf[0] & 0x80) !== 0;
      const opcode = buf[0] & 0x0f;
      const masked = (buf[1] & 0x80) !== 0;
      let len = buf[1] & 0x7f;
      let offset = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        offset = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        offset = 10;
      }
      if (!masked) return fail('client frame not masked');
      if (buf.length < offset + 4 + len) return;
      const mask = buf.subarray(offset, offset + 4);
      const payload = Buffer.from(buf.subarray(offset + 4, offset + 4 + len));
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
      buf = buf.subarray(offset + 4 + len);

      if (opcode === 0x8) {
        socket.end(wsFrame(0x8, payload.subarray(0, 2)));
        return;
      }
      if (opcode === 0x9) {
        socket.write(wsFrame(0xa, payload));
        continue;
      }
      if (opcode === 0xa) continue;
      if (opcode === 0x1 || opcode === 0x2) {
        fragmentOpcode = opcode;
        fragments = [payload];
      } else if (opcode === 0x0) {
        fragments.push(payload);
      } else {
        return fail(`unknown opcode ${opcode}`);
      }
      if (fin) {
        const message = Buffer.concat(fragments);
        seen.wsMessages.push({ opcode: fragmentOpcode, length: message.length, frames: fragments.length });
        fragments = [];
        socket.write(wsFrame(fragmentOpcode, message));
      }
    }
  };
  socket.on('data', (chunk) => {
    buf = buf.length ? Buffer.concat([buf, chunk]) : chunk;
    parse();
  });
  socket.on('error', () => {});
  parse();
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function sendHtml(res, html) {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(html);
}

// Starts the app on 127.0.0.1:0. `otherPort` is the second local server the page's open-redirect
// check names. Resolves to { port, seen, close() }.
async function startUpstream({ otherPort }) {
  const seen = {
    requests: [], // { method, url, headers }
    logins: [], // bodies of POST /login
    wsHandshakes: [], // request headers of each upgrade
    wsMessages: [],
    wsErrors: [],
    eventStreams: [], // { lastEventId, writes: [ms], closedAt }
  };
  const indexPage = fs
    .readFileSync(path.join(__dirname, 'page.html'), 'utf8')
    .replace('__OTHER_PORT__', String(otherPort));

  let port = 0;
  const server = http.createServer(async (req, res) => {
    seen.requests.push({ method: req.method, url: req.url, headers: req.headers });
    const url = new URL(req.url, 'http://localhost');
    try {
      if (req.method === 'GET' && url.pathname === '/') return sendHtml(res, indexPage);
      if (req.method === 'GET' && url.pathname === '/favicon.ico') {
        res.writeHead(204);
        return res.end();
      }
      if (req.method === 'GET' && url.pathname === '/events') {
        const stream = { lastEventId: req.headers['last-event-id'] || null, writes: [], closedAt: null };
        seen.eventStreams.push(stream);
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
        const t0 = Date.now();
        res.write('retry: 60000\nid: 1\ndata: first\n\n');
        stream.writes.push(0);
        const timer = setTimeout(() => {
          res.write('id: 2\ndata: second\n\n');
          stream.writes.push(Date.now() - t0);
        }, EVENT_GAP_MS);
        // The stream is never ended from here: only the client going away closes it.
        res.on('close', () => {
          clearTimeout(timer);
          stream.closedAt = Date.now() - t0;
        });
        return;
      }
      if (req.method === 'POST' && url.pathname === '/login') {
        seen.logins.push({ body: await readBody(req), contentType: req.headers['content-type'] });
        res.writeHead(302, { Location: '/home', 'Set-Cookie': 'session=abc; HttpOnly; Path=/', 'Content-Length': '0' });
        return res.end();
      }
      if (req.method === 'GET' && url.pathname === '/home') {
        const cookie = req.headers.cookie || '';
        return sendHtml(
          res,
          `<!doctype html><title>home</title><style>body{font:16px sans-serif;margin:2em}</style>
<h1>Home</h1><p>Cookie the upstream received: <code id="cookie">${escapeHtml(cookie)}</code></p>
<p>Script-visible cookies: <code id="script-cookie"></code></p>
<p><a id="bounce" href="/bounce">Through a redirect to the upstream's own origin</a></p>
<script>document.getElementById('script-cookie').textContent = JSON.stringify(document.cookie);</script>`,
        );
      }
      if (req.method === 'GET' && url.pathname === '/bounce') {
        // An absolute redirect to the upstream's own origin, as frameworks often write them.
        res.writeHead(302, { Location: `http://localhost:${port}/home`, 'Content-Length': '0' });
        return res.end();
      }
      if (req.method === 'POST' && url.pathname === '/refuse-upload') {
        // Refused at once, before a byte of the body is read (node drops the rest itself).
        seen.refusedUploads = (seen.refusedUploads || 0) + 1;
        res.writeHead(413, { 'Content-Type': 'text/plain', 'Content-Length': '9' });
        return res.end('too big!\n');
      }
      if (req.method === 'GET' && url.pathname === '/redirect') {
        res.writeHead(302, { Location: url.searchParams.get('to') || '/', 'Content-Length': '0' });
        return res.end();
      }
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found\n');
    } catch (err) {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(String(err));
    }
  });

  server.on('upgrade', (req, socket, head) => {
    seen.requests.push({ method: req.method, url: req.url, headers: req.headers });
    seen.wsHandshakes.push(req.headers);
    const key = req.headers['sec-websocket-key'];
    if (req.url !== '/ws' || (req.headers.upgrade || '').toLowerCase() !== 'websocket' || !key) {
      socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    const accept = crypto.createHash('sha1').update(key + WS_GUID).digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    serveWebSocket(socket, head, seen);
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  port = server.address().port;
  return {
    port,
    seen,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

// The second local server an open redirect points at; it counts every request it gets.
async function startOther() {
  const state = { hits: [] };
  const server = http.createServer((req, res) => {
    state.hits.push({ method: req.method, url: req.url, headers: req.headers });
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Access-Control-Allow-Origin': '*' });
    res.end('secret');
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    state,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

module.exports = { startUpstream, startOther, EVENT_GAP_MS };
