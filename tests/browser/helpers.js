'use strict';
// What both browser tests need around the browser: named checks, waiting on a condition, a
// free loopback port, and the real program started in a private mount namespace over a copy of
// /etc/hosts (so the line it adds never reaches this machine's /etc/hosts).

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');

// Each check prints one line; the names of the failed ones are kept for the exit status.
const failures = [];
function check(name, ok, detail) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || detail === undefined ? '' : `: ${detail}`}`);
  if (!ok) failures.push(name);
}

async function until(what, predicate, timeoutMs, stepMs = 25) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts `binary args...` with `hostsCopy` bound over /etc/hosts in a mount namespace of its own,
// its output in `logPath`. Returns the child, a promise of its exit ({code, signal}), the exit
// once known (`exited()`, null before), what it printed so far, and a cleanup that kills it.
function startInNamespace(binary, args, hostsCopy, logPath) {
  const log = fs.openSync(logPath, 'w');
  const script = 'mount --bind "$1" /etc/hosts && shift && exec "$@"';
  const child = spawn('unshare', ['-m', 'sh', '-c', script, 'sh', hostsCopy, binary, ...args], {
    stdio: ['ignore', log, log],
  });
  let exit = null;
  const exitPromise = new Promise((resolve) => child.on('exit', (code, signal) => resolve((exit = { code, signal }))));
  return {
    child,
    exitPromise,
    exited: () => exit,
    printed: () => fs.readFileSync(logPath, 'utf8'),
    // SIGINT, then up to 10 s for the exit, which is checked to be status 0.
    async interrupt() {
      child.kill('SIGINT');
      await Promise.race([exitPromise, until('pontivex to exit', () => exit, 10000)]);
      check('pontivex exits 0 on interrupt', exit && exit.code === 0, JSON.stringify(exit));
    },
    async kill() {
      if (!exit) {
        child.kill('SIGKILL');
        await exitPromise;
      }
    },
  };
}

// Runs the cleanups newest first; one that fails is reported and the others still run.
async function runCleanups(cleanups) {
  for (const c of cleanups.reverse()) {
    try {
      await c();
    } catch (e) {
      console.error(`cleanup: ${e.message}`);
    }
  }
}

// Runs the test's main and exits 1 when it threw or a check failed.
function runMain(main, passedLine) {
  main()
    .then(() => {
      if (failures.length) {
        console.log(`${failures.length} check(s) failed`);
        process.exit(1);
      }
      console.log(passedLine);
    })
    .catch((e) => {
      console.error(`FAIL ${e.stack || e}`);
      process.exit(1);
    });
}

module.exports = { failures, check, until, freePort, startInNamespace, runCleanups, runMain };
