'use strict';
// Starts a fresh anvil on a free 127.0.0.1 port and stops it again.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const ANVIL = path.resolve(__dirname, '../../../peers/node_modules/.bin/anvil');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function rpc(url, method, params = []) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const body = await res.json();
  if (body.error) throw new Error(`${method}: ${body.error.message}`);
  return body.result;
}

// Resolves with { url, stop } once the chain answers; rejects when anvil exits first or
// does not answer within the time limit.
async function startAnvil({ timeoutMs = 30000 } = {}) {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  // anvil keeps states it no longer holds in memory under $HOME/.foundry and leaves them behind:
  // a home of its own, removed when it stops.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-anvil-home.'));
  const removeHome = () => fs.rmSync(home, { recursive: true, force: true });
  const child = spawn(ANVIL, ['--host', '127.0.0.1', '--port', String(port), '--accounts', '6'], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, HOME: home },
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = { code, signal };
    removeHome();
  });
  const kill = () => {
    if (exited === null) child.kill('SIGKILL');
    removeHome();
  };
  process.on('exit', kill);

  const stop = () =>
    new Promise((resolve) => {
      process.removeListener('exit', kill);
      if (exited !== null) return resolve();
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
    });

  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (exited !== null) throw new Error(`anvil exited early (${JSON.stringify(exited)}): ${stderr}`);
    try {
      await rpc(url, 'eth_chainId');
      return { url, stop };
    } catch {
      if (Date.now() > deadline) {
        await stop();
        throw new Error(`anvil did not answer on ${url} within ${timeoutMs} ms`);
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

module.exports = { startAnvil, rpc };
